"""The test suite.  Its helper modules are imported as a package
(``from tests.support import ...``): ``support`` (skips for missing native
functions, small data, child processes, threads), ``problems`` (inputs of
the native functions), ``reference`` (the NumPy reference of the kernels and
epochs) and ``calls`` (a valid call of every native function)."""
