"""Files: the model file, untrusted .npz archives, atomic writes."""
