import sys

import corvale._corvale as m


def test_imports_without_the_gil():
    assert m.__version__ == "0.4.5"
    assert not sys._is_gil_enabled()
