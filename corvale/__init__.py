"""corvale: a sans-I/O HTTP/1.1 and HTTP/2 protocol core.

The protocol machinery lives in the native module ``corvale._corvale``.
"""
