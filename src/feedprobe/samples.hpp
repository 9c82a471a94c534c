// The fixed samples: two single-exchange conversations, as dataset rows and
// as chat records, with or without one red 224 x 224 RGB image each, and the
// example preprocessor that turns a row into a record.
#pragma once

#include <span>

#include "pyapi/function.hpp"

namespace feedprobe {

struct Turn {
    const char* role;
    const char* content;
};

// The conversations, in order: each one user turn and one assistant answer,
// the second behind a system prompt. The answer is the last turn, and no
// answer's text appears anywhere else in its conversation.
std::span<const std::span<const Turn>> conversations();

// `sample_rows(images=False)`: fresh rows {"messages": [{"role", "content"}, ...]},
// with images {"images": [[image]]}, one fresh red image per row.
extern const pyapi::FunctionSpec sample_rows;
// `dummy_preprocessor(x)`: the row as a ModelChatInput.
extern const pyapi::FunctionSpec dummy_preprocessor;
// `text_samples()` and `image_samples()`: the rows through dummy_preprocessor.
extern const pyapi::FunctionSpec text_samples;
extern const pyapi::FunctionSpec image_samples;
// `preprocessor_source()`: dummy_preprocessor as the source text of a recipe's code.py.
extern const pyapi::FunctionSpec preprocessor_source;

}  // namespace feedprobe
