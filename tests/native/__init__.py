"""Tests of the native modules: bindings, kernels, trainers called directly."""
