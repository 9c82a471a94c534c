"""Model-specific integrations."""
