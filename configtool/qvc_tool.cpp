// Configuration tool.
