"""Exceptions raised by kavelin.

Every exception of the package derives from :class:`KavelinError`. Failures that Python already has a
class for (a missing study or trial, a bad argument) are raised as ``KeyError``, ``ValueError``,
``TypeError`` or ``RuntimeError`` instead.
"""

__all__ = [
    "KavelinError",
    "TrialPruned",
    "DuplicatedStudyError",
    "TrialDiscarded",
    "UpdateFinishedTrialError",
    "StorageInternalError",
    "StudyNotFoundError",
    "TrialNotFoundError",
]


class KavelinError(Exception):
    """Base class of kavelin's exceptions."""


class TrialPruned(KavelinError):
    """Raised by an objective to stop its trial early; the trial is recorded as pruned."""


class DuplicatedStudyError(KavelinError):
    """A study of that name already exists in the storage."""


class TrialDiscarded(KavelinError):
    """The trial exists but has been discarded."""


class UpdateFinishedTrialError(KavelinError):
    """A change to a trial that has already finished."""


class StorageInternalError(KavelinError):
    """A storage could not do its work."""


class StudyNotFoundError(KavelinError):
    """Raised by a storage written in Python when it has no such study."""


class TrialNotFoundError(KavelinError):
    """Raised by a storage written in Python when it has no such trial."""
