"""What every other part builds on: the checks of what users pass, the hyperparameters
and their constraints, the learned state, the one road into the native core."""
