import sys

import pytest


def pytest_report_header(config):
    return f"free-threaded: GIL enabled = {sys._is_gil_enabled()}"


@pytest.fixture(scope="session")
def m():
    import corvale._corvale as mod

    return mod
