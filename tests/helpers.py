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
