"""Parameter importance: which parameters of a study matter most."""

from _kavelin import PedAnovaImportanceEvaluator, get_param_importances

__all__ = ["PedAnovaImportanceEvaluator", "get_param_importances"]
