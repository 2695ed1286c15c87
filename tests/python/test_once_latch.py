import threading

import pytest

from corvale._corvale import OnceLatch


def test_acquires_once():
    a, b = OnceLatch(), OnceLatch()
    assert not a.is_set
    assert a.try_acquire() is True and a.is_set
    assert [a.try_acquire() for _ in range(3)] == [False] * 3
    assert not b.is_set and b.try_acquire()
    with pytest.raises(TypeError):
        OnceLatch(1)
    with pytest.raises(TypeError):
        type("Sub", (OnceLatch,), {})


def test_exactly_one_winner_among_racing_threads():
    for _ in range(50):
        latch = OnceLatch()
        barrier = threading.Barrier(8)
        wins = []

        def race():
            barrier.wait()
            wins.append(latch.try_acquire())

        ts = [threading.Thread(target=race) for _ in range(8)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        assert wins.count(True) == 1
