# Put first on PYTHONPATH by the configure test: the interpreter then finds no pyelftools.
raise ImportError("elftools hidden by the configure test")
