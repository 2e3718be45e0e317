"""The package logger.

A plain standard logger named "orvelle", with no handler of its own: a
program without any logging set-up still sees its warnings on standard
error, through logging's last-resort handler.  Configure the "orvelle"
logger to route or silence them.
"""

import logging


def get_logger() -> logging.Logger:
    """Return the logger all of orvelle reports through."""
    return logging.getLogger("orvelle")
