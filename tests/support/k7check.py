"""What the tests written as Python scripts share: the ctest skip status, a failure that ends
the script, and a poll with a deadline."""
import sys
import time

SKIP = 77  # ctest's SKIP_RETURN_CODE for these scripts


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


def fail(reason):
    print("FAIL: " + reason)
    sys.exit(1)


def wait_for(condition, seconds, what):
    """Polls condition until it returns something true, and returns that; fails after the deadline."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    fail("timed out waiting for " + what)
