"""Tests of the Python API: the estimator, data, evaluation, files, CLI, serving."""
