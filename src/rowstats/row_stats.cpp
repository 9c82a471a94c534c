/*
 * Walks a batch of token ids with its labels and optional mask, and returns a list holding one
 * tuple of ten integers per row. row_stats_body converts the Python arguments into an Inputs, then
 * has stats_of make a single pass over the columns of each row. The end of the response template
 * splits that pass: some counts cover the whole row, the others begin only there. The matrices
 * must agree in shape before a row is read, because the same row and column index them all.
 */
#include "rowstats/row_stats.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "feed/names.hpp"
#include "feed/token_matrix.hpp"

namespace rowstats {

using namespace pyapi;
using feed::s_torch;
using feed::template_ids;
using feed::TokenMatrix;

namespace {

// An exact int that fits int64, or nothing for None; anything else is a TypeError.
std::optional<std::int64_t> optional_id(Handle value, const char* name) {
    if (is_none(value)) return {};
    int overflow = 0;
    // The exact check turns away bool and other int subclasses, so True is refused rather than
    // read as 1. Overflow is reported through the flag with no Python exception set, which lets
    // the raise below serve both cases.
    const long long id = PyLong_CheckExact(value.ptr) ? PyLong_AsLongLongAndOverflow(value.ptr, &overflow) : 0;
    if (!PyLong_CheckExact(value.ptr) || overflow != 0) raise(PyExc_TypeError, "%s must be an int or None", name);
    return id;
}

std::vector<std::int64_t> ids_of(Handle list, const char* name) {
    auto ids = template_ids(list);
    if (!ids) raise(PyExc_TypeError, "%s must be a non-empty list of ints", name);
    return *ids;
}

TokenMatrix matrix_of(Handle torch, Handle tensor, const char* name) {
    auto matrix = TokenMatrix::of(torch, tensor, integer(0));
    if (!matrix) raise(PyExc_TypeError, "%s must be a contiguous 2-D int64 or int32 CPU torch.Tensor", name);
    return *matrix;
}

bool matches_at(const TokenMatrix& ids, std::int64_t row, std::int64_t start, const std::vector<std::int64_t>& seq) {
    const auto n = static_cast<std::int64_t>(seq.size());
    // The whole sequence must fit in the row: with 10 columns and 3 ids, 7 is the last start that
    // can match. An empty sequence matches nowhere, so an omitted user template never opens a user
    // turn.
    if (seq.empty() || start + n > ids.cols()) return false;
    for (std::int64_t k = 0; k < n; ++k) {
        if (ids.at(row, start + k) != seq[static_cast<std::size_t>(k)]) return false;
    }
    return true;
}

// An unset id leaves the counts that depend on it at zero, and an unset mask makes every position
// real.
struct Inputs {
    TokenMatrix ids, labels;
    std::optional<TokenMatrix> mask;
    std::vector<std::int64_t> response, user;
    std::int64_t ignore;
    std::optional<std::int64_t> eos, image, turn_end, bos;
};

// template_end is a column, or -1 when the row has no response template, and doubled_bos is a 0 or
// 1 flag; the other fields count positions.
struct Row {
    std::int64_t tokens = 0, trained = 0, template_end = -1, eos_masked = 0, padding_trained = 0, user_trained = 0,
                 image_tokens = 0, turn_ends = 0, turn_ends_trained = 0, doubled_bos = 0;
};

Row stats_of(const Inputs& in, std::int64_t r) {
    Row row;
    const std::int64_t cols = in.ids.cols();
    const std::int64_t start = in.ids.find(r, in.response);
    // A template of 3 ids found at column 4 gives 7, the column just past it.
    if (start >= 0) row.template_end = start + static_cast<std::int64_t>(in.response.size());
    bool in_user_turn = false;
    std::optional<std::int64_t> previous;  // the id of the previous real position, if any
    for (std::int64_t p = 0; p < cols; ++p) {
        const std::int64_t id = in.ids.at(r, p);
        const bool real = !in.mask || in.mask->at(r, p) != 0;
        const bool trained = in.labels.at(r, p) != in.ignore;
        // The first two real positions both the beginning-of-sequence token.
        if (real && row.tokens == 1 && in.bos && id == *in.bos && previous == in.bos) row.doubled_bos = 1;
        // Updated after the test above, which needs the earlier id. Padding leaves it alone, so
        // real positions on either side of padding count as neighbours.
        if (real) previous = id;
        row.tokens += real;
        row.trained += real && trained;
        row.padding_trained += !real && trained;
        // Counted whatever the mask says, before and after the template alike.
        row.image_tokens += in.image && id == *in.image;
        // A row without a template stops here at every position, so its remaining counts stay
        // zero.
        if (start < 0 || p < row.template_end) continue;
        // After the first template: the answer, and any later turns.
        row.eos_masked += real && !trained && in.eos && id == *in.eos;
        const bool turn_end = real && in.turn_end && id == *in.turn_end;
        row.turn_ends += turn_end;
        row.turn_ends_trained += turn_end && trained;
        // A match switches the state at the template's first id. With a user template at column 20
        // and the next response template at 30, trained labels in columns 20 to 29 count as
        // user_trained, the user template's own included. The mask plays no part in this count.
        if (matches_at(in.ids, r, p, in.user)) {
            in_user_turn = true;
        } else if (matches_at(in.ids, r, p, in.response)) {
            in_user_turn = false;
        }
        row.user_trained += in_user_turn && trained;
    }
    return row;
}

constexpr Params row_stats_params{"input_ids",
                                  "labels",
                                  "response_token_ids",
                                  Param{"attention_mask", default_none},
                                  Param{"user_token_ids", default_none},
                                  Param{"ignore_index", default_int(-100)},
                                  Param{"eos_token_id", default_none},
                                  Param{"image_token_id", default_none},
                                  Param{"turn_end_token_id", default_none},
                                  Param{"bos_token_id", default_none}};

Ref row_stats_body(const Args& args) {
    constexpr auto& p = row_stats_params;
    Handle input_ids = args[p["input_ids"]], labels = args[p["labels"]],
           response_token_ids = args[p["response_token_ids"]], attention_mask = args[p["attention_mask"]],
           user_token_ids = args[p["user_token_ids"]], ignore_index = args[p["ignore_index"]],
           eos_token_id = args[p["eos_token_id"]], image_token_id = args[p["image_token_id"]],
           turn_end_token_id = args[p["turn_end_token_id"]], bos_token_id = args[p["bos_token_id"]];
    // Every argument is read before the views are taken; after that no Python code runs until they are used.
    auto response = ids_of(response_token_ids, "response_token_ids");
    // None becomes an empty sequence, while an empty list goes to ids_of like any other value.
    auto user = is_none(user_token_ids) ? std::vector<std::int64_t>{} : ids_of(user_token_ids, "user_token_ids");
    auto ignore = optional_id(ignore_index, "ignore_index");
    // optional_id lets None through, but the label comparison needs a value.
    if (!ignore) raise(PyExc_TypeError, "ignore_index must be an int");
    auto eos = optional_id(eos_token_id, "eos_token_id");
    auto image = optional_id(image_token_id, "image_token_id");
    auto turn_end = optional_id(turn_end_token_id, "turn_end_token_id");
    auto bos = optional_id(bos_token_id, "bos_token_id");
    Ref torch = args.lookup(s_torch);
    Inputs in{matrix_of(torch, input_ids, "input_ids"),
              matrix_of(torch, labels, "labels"),
              std::nullopt,
              std::move(response),
              std::move(user),
              *ignore,
              eos,
              image,
              turn_end,
              bos};
    if (!is_none(attention_mask)) in.mask = matrix_of(torch, attention_mask, "attention_mask");
    const auto same_shape = [&](const TokenMatrix& m) {
        return m.rows() == in.ids.rows() && m.cols() == in.ids.cols();
    };
    // stats_of takes its column bound from input_ids alone and applies it to labels and mask too,
    // so this check must come before the loop.
    if (!same_shape(in.labels) || (in.mask && !same_shape(*in.mask))) {
        raise(PyExc_ValueError, "input_ids, labels and attention_mask must have the same shape");
    }

    Ref result = new_list();
    for (std::int64_t r = 0; r < in.ids.rows(); ++r) {
        const Row row = stats_of(in, r);
        // The tuple carries no field names: position alone identifies a value, and the order is
        // that of Row's fields.
        append(result,
               tuple(integer(row.tokens), integer(row.trained), integer(row.template_end), integer(row.eos_masked),
                     integer(row.padding_trained), integer(row.user_trained), integer(row.image_tokens),
                     integer(row.turn_ends), integer(row.turn_ends_trained), integer(row.doubled_bos)));
    }
    return result;
}

}  // namespace

const FunctionSpec row_stats{"row_stats", row_stats_params, row_stats_body};

}  // namespace rowstats
