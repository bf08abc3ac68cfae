"""Tests under real PyTorch (make test-torch): DataLoader workers, torchrun
ranks over gloo on loopback, the stateful DataLoader's resume, and the
training frameworks (Lightning, Accelerate, Hugging Face datasets) with the
setups of docs/frameworks.md."""

import os

import pytest

pytest.importorskip("torch", reason="make test-torch installs PyTorch into .venv")

# Hugging Face datasets here are built from local data; the hub is never asked.
os.environ.setdefault("HF_DATASETS_OFFLINE", "1")
os.environ.setdefault("HF_HUB_OFFLINE", "1")
