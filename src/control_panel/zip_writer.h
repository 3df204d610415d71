#pragma once
// A thin libzip wrapper for writing an archive whose entries are produced piece by piece.
// libzip reads every entry only while the archive is being written out (commit), so each entry
// is given as a producer that keeps its own reading state; nothing is held whole in memory.
// Until commit succeeds no file exists at the archive's path (libzip writes a temporary file
// beside it and renames it at the end).

#include <filesystem>
#include <memory>
#include <string>

struct zip;

namespace sortwell::diagnostics {

// Makes the bytes of one entry.
class EntryProducer {
public:
    virtual ~EntryProducer() = default;
    // Before the first piece; may throw.
    virtual void open() {}
    // Appends the next piece to `out` (possibly nothing); false when the entry is complete.
    // Throws on failure, which fails the whole archive.
    virtual bool next(std::string& out) = 0;
};

// An entry whose text is known at once.
std::unique_ptr<EntryProducer> text_entry(std::string text);

class ZipWriter {
public:
    // Starts a new archive at `zip_path` (replacing any file there only on commit). Throws
    // std::runtime_error.
    explicit ZipWriter(const std::filesystem::path& zip_path);
    // Without a successful commit, nothing is written.
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Adds an entry, deflate-compressed, written in the order added.
    void add(const std::string& name, std::unique_ptr<EntryProducer> producer);
    // Writes the archive. Throws std::runtime_error with the first failure (a producer's message
    // when one failed); the archive is then not written.
    void commit();

    struct Failure;

private:
    zip* archive_ = nullptr;
    std::shared_ptr<Failure> failure_;
};

}  // namespace sortwell::diagnostics
