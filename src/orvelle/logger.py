"""The package logger."""

import logging


def get_logger() -> logging.Logger:
    """Return the logger all of orvelle reports through."""
    return logging.getLogger("orvelle")
