// Rendering a chat through a chat template, as both modules call it.
#pragma once

#include "pyapi/ops.hpp"

namespace feed {

// `applier.apply_chat_template(messages, tokenize=False, add_generation_prompt=...)`.
pyapi::Ref render_chat(pyapi::Handle applier, pyapi::Handle messages, pyapi::Handle add_generation_prompt);

// The same call with `enable_thinking=False` after the other keywords.
pyapi::Ref render_chat_without_thinking(pyapi::Handle applier, pyapi::Handle messages,
                                        pyapi::Handle add_generation_prompt);

// `messages[:-1]`: the chat without its last message (the reference answer).
pyapi::Ref without_last(pyapi::Handle messages);

}  // namespace feed
