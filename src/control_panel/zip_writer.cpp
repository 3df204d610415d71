/*
 * Streams entries into a zip archive through libzip callback sources. add wraps each producer in a
 * heap-allocated SourceState and hands it to the archive; commit makes libzip pull the bytes,
 * through source_callback, by opening and reading each source. A producer's exception is turned
 * into a libzip error on the way, while its message goes into the Failure record that the writer
 * shares with its sources, where commit finds it. Once commit has run, whether it succeeded or
 * threw, the writer cannot be used again.
 */
#include "control_panel/zip_writer.h"

#include <zip.h>

#include <cstring>
#include <ctime>
#include <stdexcept>

#include "core/clock.h"

namespace sortwell::diagnostics {

// The first producer failure, kept so the archive's error names it rather than libzip's
// generic read error.
struct ZipWriter::Failure {
    std::string message;
};

namespace {

// The level `zip` itself uses by default: a good ratio without the cost of level 9.
constexpr zip_uint32_t DEFLATE_LEVEL = 6;

// Hands over the whole text as one piece on the first call, even when it is empty, and reports
// completion on the second.
class TextEntry final : public EntryProducer {
public:
    explicit TextEntry(std::string text) : text_(std::move(text)) {}
    bool next(std::string& out) override
    {
        if (done_) return false;
        out.append(text_);
        done_ = true;
        return true;
    }

private:
    std::string text_;
    bool done_ = false;
};

// Everything one callback source needs between libzip's calls.
struct SourceState {
    std::string name;
    std::unique_ptr<EntryProducer> producer;
    std::shared_ptr<ZipWriter::Failure> failure;
    std::string pending;
    std::size_t pos = 0;
    bool finished = false;
    zip_error_t error{};
    time_t mtime = 0;

    // Only the first message is kept, prefixed with the entry's name. The libzip error set here is
    // what ZIP_SOURCE_ERROR later hands back, and -1 tells libzip that the call failed.
    zip_int64_t fail(const char* what)
    {
        if (failure->message.empty()) failure->message = name + ": " + what;
        zip_error_set(&error, ZIP_ER_READ, 0);
        return -1;
    }

    zip_int64_t read(char* data, zip_uint64_t len)
    {
        // A return of 0 means end of data to libzip, so the loop goes on past empty pieces until
        // there are bytes or the producer is done. Bytes appended by the final call, the one
        // returning false, are still delivered.
        while (pos >= pending.size() && !finished) {
            pending.clear();
            pos = 0;
            finished = !producer->next(pending);
        }
        // A piece larger than the buffer is spread over several calls: 10,000 bytes read with a
        // len of 8,192 give 8,192, then 1,808, and only the call after that asks the producer for
        // more.
        const std::size_t n = std::min<std::size_t>(pending.size() - pos, static_cast<std::size_t>(len));
        std::memcpy(data, pending.data() + pos, n);
        pos += n;
        return static_cast<zip_int64_t>(n);
    }
};

zip_int64_t source_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    auto* s = static_cast<SourceState*>(userdata);
    // libzip is C code, so no exception may pass through it; both handlers below turn one into an
    // error return.
    try {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            s->pending.clear();
            s->pos = 0;
            s->finished = false;
            s->producer->open();
            return 0;
        case ZIP_SOURCE_READ: return s->read(static_cast<char*>(data), len);
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            if (len < sizeof(zip_stat_t)) return -1;
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            // Only the modification time is marked valid. The size is left unset because it is
            // unknown until the producer has run.
            st->mtime = s->mtime;
            st->valid |= ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&s->error);
            // libzip makes no further call with this state after ZIP_SOURCE_FREE, which is what
            // makes deleting it here correct.
            delete s;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
        default: zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0); return -1;
        }
    } catch (const std::exception& e) {
        return s->fail(e.what());
    } catch (...) {
        return s->fail("unknown error");
    }
}

std::string archive_error(zip_t* archive)
{
    const char* text = zip_strerror(archive);
    return text ? text : "unknown archive error";
}

}  // namespace

std::unique_ptr<EntryProducer> text_entry(std::string text) { return std::make_unique<TextEntry>(std::move(text)); }

ZipWriter::ZipWriter(const std::filesystem::path& zip_path) : failure_(std::make_shared<Failure>())
{
    int code = 0;
    archive_ = zip_open(zip_path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive_) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string message = zip_path.string() + ": " + zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error(message);
    }
}

ZipWriter::~ZipWriter()
{
    if (archive_) zip_discard(archive_);
}

void ZipWriter::add(const std::string& name, std::unique_ptr<EntryProducer> producer)
{
    if (!archive_) throw std::logic_error("archive already written");
    // A raw pointer, because ownership moves on: to the source once that is created, and with the
    // source to the archive once zip_file_add succeeds.
    auto* state = new SourceState;
    state->name = name;
    state->producer = std::move(producer);
    state->failure = failure_;
    state->mtime = static_cast<time_t>(current_clock().unix_seconds());
    zip_error_init(&state->error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(source_callback, state, &error);
    if (!source) {
        // A failed creation does not call ZIP_SOURCE_FREE, so the state has to be released by
        // hand.
        zip_error_fini(&state->error);
        delete state;
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error(message);
    }
    zip_error_fini(&error);
    // Without the overwrite flag, a name already in the archive makes this fail, so a duplicate
    // entry throws.
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);  // frees the state through ZIP_SOURCE_FREE
        throw std::runtime_error(name + ": " + archive_error(archive_));
    }
    // The archive owns the source by now, so a failure here must not free it.
    if (zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0)
        throw std::runtime_error(name + ": " + archive_error(archive_));
}

void ZipWriter::commit()
{
    if (!archive_) throw std::logic_error("archive already written");
    if (zip_close(archive_) != 0) {
        // The message is copied before zip_discard, which frees the archive that archive_error
        // reads from. A failed zip_close leaves the archive open, hence the discard.
        std::string message = failure_->message.empty() ? archive_error(archive_) : failure_->message;
        zip_discard(archive_);
        archive_ = nullptr;
        throw std::runtime_error(message);
    }
    archive_ = nullptr;
}

}  // namespace sortwell::diagnostics
