"""Throw-away machines on which the end-to-end tests run the real executable."""

from testbed.lan import Lan
from testbed.node import KIV, Node
from testbed.process import is_running, is_sanitized
from testbed.waiting import wait_until

__all__ = ["KIV", "Lan", "Node", "is_running", "is_sanitized", "wait_until"]
