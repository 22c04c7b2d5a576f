/*
 * Turns one request line into an IpcEnvelope, or into an error that says what broke the expected
 * shape. A parser walks the text and reports each token as an event to EnvelopeReader, a state
 * machine that never builds a JSON tree. Its `expect_` names the value due next, a small stack
 * holds the open envelope containers, and value_done() moves the state on after each completed
 * value. The first event that does not fit stores a diagnosis and returns false, which stops the
 * parser. The fast plain reader runs first, and the full nlohmann parser gets the lines it leaves.
 */
#include "protocol/decode.hpp"

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "protocol/plain_json.hpp"

namespace tq::protocol {
namespace {

using Json = nlohmann::json;

// Two bytes the parser reads more kindly than a request line allows: it skips
// a leading UTF-8 byte-order mark as if it were whitespace, and takes a NUL
// byte outside a string for the end of the input, ignoring what follows.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr char NUL = '\0';

// Which command was named, known before its fields are read; command() turns it into the matching
// DaemonCommand alternative at the end.
enum class Variant { Ping, QueryDirty, ResetDirty, PruneClean, Shutdown, QueryChanges };

// The match is exact and case-sensitive, so "ping" gives nullopt. Both callers turn that into a
// failure.
std::optional<Variant> variant_named(std::string_view name) {
    if (name == "Ping") return Variant::Ping;
    if (name == "QueryDirty") return Variant::QueryDirty;
    if (name == "ResetDirty") return Variant::ResetDirty;
    if (name == "PruneClean") return Variant::PruneClean;
    if (name == "Shutdown") return Variant::Shutdown;
    if (name == "QueryChanges") return Variant::QueryChanges;
    return std::nullopt;
}

// What the next value event must be, given where the parser stands.
enum class Expect {
    Envelope,
    Nonce,
    Command,
    Null,  // the value of {"Ping":null} and {"Shutdown":null}
    Fields,
    RepoRoot,
    CleanPaths,
    CleanPath,
    Since,
    Clock,  // PruneClean's optional clock
    Skipped,  // an unknown member's value: anything well-formed
    Key,      // inside an object: a member name or the closing brace
    Nothing,  // a value here is one too many: the array is full, or the document done
};

// The containers of the envelope itself; anything inside a skipped member is
// only counted, never pushed here.
enum class Container { EnvelopeObject, EnvelopeArray, CommandObject, FieldsObject, FieldsArray, CleanPathsArray };

// SAX handler that builds the envelope while the parser reads the line.
// Each container of the envelope occurs at most once, so one flag per member
// says whether it was seen, whichever of the object and array forms carried it.
class EnvelopeReader {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // Null is a real value only for Ping and Shutdown. An optional clock is left out, not sent as
    // null: {"clock":null} in PruneClean's fields is refused.
    bool null() {
        if (skip_depth_ > 0) return true;
        if (expect_ != Expect::Null && expect_ != Expect::Skipped) return unexpected("null");
        return value_done();
    }
    // No member of the envelope is a boolean or a number, so these events pass only within a
    // skipped member.
    bool boolean(bool) { return scalar("a boolean"); }
    bool number_integer(number_integer_t) { return scalar("a number"); }
    bool number_unsigned(number_unsigned_t) { return scalar("a number"); }
    bool number_float(number_float_t, const string_t&) { return scalar("a number"); }
    bool binary(binary_t&) { return fail("binary values do not occur in JSON text"); }

    // The text is moved out of the parser's buffer where it is kept. What the string means depends
    // wholly on `expect_`, which value_done() then advances, so the store has to come first.
    bool string(string_t& text) {
        if (skip_depth_ > 0) return true;
        switch (expect_) {
            case Expect::Skipped:
                break;
            case Expect::Nonce:
                nonce_ = std::move(text);
                break;
            case Expect::Command:
                variant_ = variant_named(text);
                // An empty optional differs from both variants, so one test refuses unknown names
                // as well as commands that need fields, such as "QueryDirty". The text was not
                // moved because the message still needs it.
                if (variant_ != Variant::Ping && variant_ != Variant::Shutdown)
                    return fail("the command string \"" + text + "\" names no variant without fields");
                break;
            case Expect::RepoRoot:
                repo_root_ = std::move(text);
                break;
            case Expect::CleanPath:
                clean_paths_.push_back(std::move(text));
                break;
            case Expect::Since:
                since_ = std::move(text);
                break;
            case Expect::Clock:
                clock_ = std::move(text);
                break;
            default:
                return unexpected("a string");
        }
        return value_done();
    }

    bool key(string_t& name) {
        if (skip_depth_ > 0) return true;
        // The index cannot underflow: a name arrives only inside an object, and an object that is
        // not being skipped was pushed by start_object().
        switch (containers_[depth_ - 1]) {
            case Container::EnvelopeObject:
                if (name == "nonce") return enter_member(has_nonce_, Expect::Nonce, "nonce");
                if (name == "command") return enter_member(has_command_, Expect::Command, "command");
                expect_ = Expect::Skipped;
                return true;
            case Container::CommandObject:
                // Unlike the envelope and the fields, the command object tolerates no extra
                // member, not even a repeat: {"Ping":null,"Ping":null} fails here.
                if (variant_) return fail("the command object has a second member \"" + name + "\"");
                variant_ = variant_named(name);
                if (!variant_) return fail("\"" + name + "\" names no command");
                expect_ = (*variant_ == Variant::Ping || *variant_ == Variant::Shutdown) ? Expect::Null
                                                                                          : Expect::Fields;
                return true;
            // The variant is known by now, since the fields are the value under its name. A member
            // that belongs to another command counts as unknown: "clock" within QueryDirty is
            // skipped, whatever its type.
            case Container::FieldsObject:
                if (name == "repo_root") return enter_member(has_repo_root_, Expect::RepoRoot, "repo_root");
                if (name == "clean_paths" && variant_ == Variant::PruneClean)
                    return enter_member(has_clean_paths_, Expect::CleanPaths, "clean_paths");
                if (name == "clock" && variant_ == Variant::PruneClean)
                    return enter_member(has_clock_, Expect::Clock, "clock");
                if (name == "since" && variant_ == Variant::QueryChanges)
                    return enter_member(has_since_, Expect::Since, "since");
                expect_ = Expect::Skipped;
                return true;
            default:
                return fail("a member name outside an object");
        }
    }

    bool start_object(std::size_t) {
        // `expect_` catches the outermost skipped container and the depth those nested in it, so
        // neither test can be dropped.
        if (skip_depth_ > 0 || expect_ == Expect::Skipped) return enter_skipped();
        switch (expect_) {
            case Expect::Envelope:
                return push(Container::EnvelopeObject, Expect::Key);
            case Expect::Command:
                return push(Container::CommandObject, Expect::Key);
            case Expect::Fields:
                return push(Container::FieldsObject, Expect::Key);
            default:
                return unexpected("an object");
        }
    }

    bool start_array(std::size_t) {
        if (skip_depth_ > 0 || expect_ == Expect::Skipped) return enter_skipped();
        switch (expect_) {
            case Expect::Envelope:
                has_nonce_ = true;
                return push(Container::EnvelopeArray, Expect::Nonce);
            case Expect::Fields:
                has_repo_root_ = true;
                return push(Container::FieldsArray, Expect::RepoRoot);
            case Expect::CleanPaths:
                return push(Container::CleanPathsArray, Expect::CleanPath);
            default:
                return unexpected("an array");
        }
    }

    // Members may come in any order, so only the closing brace can tell that a required one is
    // missing. A missing clock passes, as it is optional.
    bool end_object() {
        if (skip_depth_ > 0) return leave_skipped();
        switch (containers_[depth_ - 1]) {
            case Container::EnvelopeObject:
                if (!has_nonce_) return fail("the envelope has no \"nonce\" member");
                if (!has_command_) return fail("the envelope has no \"command\" member");
                break;
            case Container::CommandObject:
                if (!variant_) return fail("the command object is empty");
                break;
            case Container::FieldsObject:
                if (!has_repo_root_) return fail("the command's fields have no \"repo_root\"");
                if (variant_ == Variant::PruneClean && !has_clean_paths_)
                    return fail("the command's fields have no \"clean_paths\"");
                if (variant_ == Variant::QueryChanges && !has_since_)
                    return fail("the command's fields have no \"since\"");
                break;
            default:
                return fail("an object closed inside an array");
        }
        return pop();
    }

    // For example, ["n"] closes while Command is due and fails, whereas the fields ["r",["a"]]
    // close with Clock due and pass. An empty clean_paths array passes too, because CleanPath is
    // due from its opening bracket on.
    bool end_array() {
        if (skip_depth_ > 0) return leave_skipped();
        // Positional forms are complete exactly when no further element is
        // due, or only PruneClean's optional clock.
        if (expect_ != Expect::Nothing && expect_ != Expect::CleanPath && expect_ != Expect::Clock)
            return fail("the array holds too few elements");
        return pop();
    }

    // The parser calls this for its own syntax errors. When the handler refuses an event the
    // parser just stops, so the diagnosis stored by fail() is not overwritten.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        return fail(error.what());
    }

    // Only meaningful once the parser has accepted the whole line.
    IpcEnvelope envelope() && { return IpcEnvelope{std::move(nonce_), command()}; }

    // Refers to a member of the reader, so the text must be taken before the reader is destroyed.
    std::string&& failure() && { return std::move(failure_); }

private:
    // The false it returns tells the parser to stop, which is why callers return its result
    // directly.
    bool fail(std::string diagnosis) {
        failure_ = std::move(diagnosis);
        return false;
    }

    bool unexpected(const char* found) { return fail(std::string("expected ") + expected() + ", found " + found); }

    const char* expected() const {
        switch (expect_) {
            case Expect::Envelope: return "the envelope, an object or an array";
            case Expect::Nonce: return "the nonce, a string";
            case Expect::Command: return "the command, a string or an object";
            case Expect::Null: return "null";
            case Expect::Fields: return "the command's fields, an object or an array";
            case Expect::RepoRoot: return "repo_root, a string";
            case Expect::CleanPaths: return "clean_paths, an array";
            case Expect::CleanPath: return "a clean path, a string";
            case Expect::Since: return "since, a string";
            case Expect::Clock: return "clock, a string";
            case Expect::Skipped: return "any value";
            case Expect::Key: return "a member name";
            case Expect::Nothing: break;
        }
        return "no further element";
    }

    bool scalar(const char* what) {
        if (skip_depth_ > 0) return true;
        if (expect_ != Expect::Skipped) return unexpected(what);
        return value_done();
    }

    // Marks the member as seen at its name, so a repeated name is refused before its second value
    // is read. Unknown members do not come through here and may repeat.
    bool enter_member(bool& seen, Expect value, const char* name) {
        if (seen) return fail(std::string("a second \"") + name + "\" member");
        seen = true;
        expect_ = value;
        return true;
    }

    bool enter_skipped() {
        ++skip_depth_;
        return true;
    }

    // Only the bracket that closes the outermost skipped container completes a value. For an
    // unknown member holding [[1]] the depth goes 1, 2, 1, 0, and value_done() runs at 0 alone.
    bool leave_skipped() {
        return --skip_depth_ > 0 || value_done();
    }

    // Has no bounds check: the states that admit a container allow four levels at most. A deeper
    // envelope form would need a larger `containers_`.
    bool push(Container container, Expect first) {
        containers_[depth_++] = container;
        expect_ = first;
        return true;
    }

    // The level is removed first, so that value_done() looks at the parent, in which the closed
    // container was one value.
    bool pop() {
        --depth_;
        return value_done();
    }

    // Called when a value has been read completely; sets what may follow it.
    bool value_done() {
        if (depth_ == 0) {
            expect_ = Expect::Nothing;
            return true;
        }
        // `expect_` still tells which element has just ended. PruneClean's fields ["r",["a"],"c"]
        // pass through RepoRoot, CleanPaths, CleanPath, Clock and Nothing.
        switch (containers_[depth_ - 1]) {
            case Container::EnvelopeArray:
                if (expect_ == Expect::Nonce) {
                    has_command_ = true;
                    expect_ = Expect::Command;
                } else {
                    // Reached with Command after a string and with Key after a command object;
                    // both end the two-element form.
                    expect_ = Expect::Nothing;
                }
                break;
            case Container::FieldsArray:
                if (expect_ == Expect::RepoRoot && variant_ == Variant::PruneClean) {
                    has_clean_paths_ = true;
                    expect_ = Expect::CleanPaths;
                } else if (expect_ == Expect::RepoRoot && variant_ == Variant::QueryChanges) {
                    has_since_ = true;
                    expect_ = Expect::Since;
                } else if (expect_ == Expect::CleanPath) {
                    // clean_paths has closed; the clock may follow.
                    has_clock_ = true;
                    expect_ = Expect::Clock;
                } else {
                    expect_ = Expect::Nothing;
                }
                break;
            case Container::CleanPathsArray:
                expect_ = Expect::CleanPath;
                break;
            default:
                expect_ = Expect::Key;
                break;
        }
        return true;
    }

    // Needs `variant_` to be set, which an accepted line guarantees. It moves the fields out, so
    // it can run only once per reader.
    DaemonCommand command() {
        switch (*variant_) {
            case Variant::Ping:
                return Ping{};
            case Variant::QueryDirty:
                return QueryDirty{std::move(repo_root_)};
            case Variant::ResetDirty:
                return ResetDirty{std::move(repo_root_)};
            case Variant::PruneClean:
                return PruneClean{std::move(repo_root_), std::move(clean_paths_), std::move(clock_)};
            case Variant::QueryChanges:
                return QueryChanges{std::move(repo_root_), std::move(since_)};
            case Variant::Shutdown:
                break;
        }
        return Shutdown{};
    }

    // Envelope object, command object, fields record, clean_paths: no deeper.
    std::array<Container, 4> containers_{};
    std::size_t depth_ = 0;
    // Open containers within a skipped member; while it is above zero, `expect_` stays at Skipped.
    std::size_t skip_depth_ = 0;
    Expect expect_ = Expect::Envelope;

    bool has_nonce_ = false;
    bool has_command_ = false;
    bool has_repo_root_ = false;
    // Tells an empty clean_paths list, which is valid, from a missing one.
    bool has_clean_paths_ = false;
    bool has_since_ = false;
    bool has_clock_ = false;
    std::optional<Variant> variant_;
    std::string nonce_;
    std::string repo_root_;
    std::vector<std::string> clean_paths_;
    std::string since_;
    // Stays empty when the request gives no clock, and reaches PruneClean that way.
    std::optional<std::string> clock_;
    std::string failure_;
};

}  // namespace

Result<IpcEnvelope> decode_envelope(std::string_view line) {
    if (line.starts_with(BYTE_ORDER_MARK)) return tq::Error("the line starts with a byte-order mark");
    if (line.find(NUL) != std::string_view::npos) return tq::Error("the line holds a raw NUL byte");
    // The plain reader takes the lines clients send; it gives the handler the
    // parser's own events, so either way the same rules decide.
    EnvelopeReader plain;
    // A refusal is final: the full parser would send the same events up to that point and be
    // refused alike.
    switch (read_plain_json(line, plain)) {
        case PlainRead::Accepted:
            return std::move(plain).envelope();
        case PlainRead::Refused:
            return tq::Error(std::move(plain).failure());
        case PlainRead::NotPlain:
            break;
    }
    // A fresh reader is needed because `plain` may have stopped midway. If it stopped at an escape
    // in the nonce, it would still expect the nonce and refuse the opening brace of the second
    // pass.
    EnvelopeReader reader;
    if (!Json::sax_parse(line, &reader, Json::input_format_t::json, /*strict=*/true))
        return tq::Error(std::move(reader).failure());
    return std::move(reader).envelope();
}

}  // namespace tq::protocol
