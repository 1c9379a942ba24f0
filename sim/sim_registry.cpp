// Simulator device models.
