"""Data-transfer records shared by the SDK."""
