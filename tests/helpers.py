"""Shared test data: a recipe preprocessor and small chat rows."""

PREPROCESSOR_CODE = """\
from orvane_sdk.dto.model import Message, ModelChatInput, Role


def preprocess(x):
    messages = [Message(role=Role(m["role"]), content=m["content"]) for m in x["messages"]]
    return ModelChatInput(messages=messages, images=x.get("images"))
"""

TWO_ROW_CHATS = [
    {
        "messages": [
            {"role": "user", "content": "Hello"},
            {"role": "assistant", "content": "Hi there!"},
        ]
    },
    {
        "messages": [
            {"role": "user", "content": "How are you?"},
            {"role": "assistant", "content": "I'm doing well, thanks!"},
        ]
    },
]


def run_python(code: str, *flags: str, timeout: float = 120) -> "subprocess.CompletedProcess[str]":
    """Run ``code`` in a fresh interpreter that imports the same ``orvane_sdk``.

    The package's location is taken from the package this process imported, so
    a staged build (on PYTHONPATH) and an installed one both work.
    """
    import os
    import subprocess
    import sys
    from pathlib import Path

    import orvane_sdk

    site = str(Path(orvane_sdk.__file__).resolve().parent.parent)
    path = [site, *filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep))]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path)}
    return subprocess.run(
        [sys.executable, *flags, "-c", code],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
