"""Small demonstration of libkorvane from Python.

Run with ``make run`` (which builds the library and puts build/ on
PYTHONPATH).
"""

import libkorvane


def main() -> None:
    print(f"libkorvane imported from {libkorvane.__file__}")


if __name__ == "__main__":
    main()
