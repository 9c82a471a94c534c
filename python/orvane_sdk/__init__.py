"""Fine-tuning SDK: training-data layer and host-SDK helpers."""
