"""Training: the inputs of a training call, its epochs, validation and early stopping,
the L2 penalty, the least-squares trainer."""
