#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "cli/cli.h"
#include "common/str_cat.h"
#include "source/source.h"

namespace tulo::cli {

namespace {

bool ends_with_py(std::string_view name) { return name.size() >= 3 && name.substr(name.size() - 3) == ".py"; }

struct DirIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

constexpr size_t kNone = static_cast<size_t>(-1);

// One directory of a walk and what listing it found. The directories of one depth are listed
// at the same time, each on its own; the walk's result is then read from them in the order of
// a depth-first walk. Each listing sorts its entries by name where it is made: the walk then
// yields its files in path order, and the run need not sort them again.
struct Listing {
  struct Entry {
    std::string path;
    bool directory = false;  // a subdirectory, otherwise a Python file
    size_t listing = kNone;  // a subdirectory's listing, once the walk has made it
  };

  std::string path;
  size_t parent = kNone;  // the listing this directory was found in
  DirIdentity identity;
  std::vector<Entry> entries;          // by name
  std::optional<std::string> error;    // why the directory could not be listed (whole)
  bool opened = false;                 // its listing began: it may hold entries despite an error
};

// Walks one directory argument. Links inside the tree are not followed; a link to a Python
// file counts as a file. A directory below the argument that cannot be listed, or that is its
// own ancestor (a loop through bind mounts), is a failure of its own and the walk goes on; the
// argument itself not listed stops the run.
class Walker {
 public:
  explicit Walker(const std::string& root) : root_(root) {}

  Result<void, std::string> walk(std::vector<std::string>& files, std::vector<std::string>& failures,
                                 const ForEachIndex& for_each) {
    listings_.push_back(Listing{root_, kNone, {}, {}, {}, false});
    std::vector<size_t> depth = {0};
    while (!depth.empty()) {
      for_each(depth.size(), [&](size_t i) { list(listings_[depth[i]]); });
      std::vector<size_t> next;
      for (size_t index : depth) {
        // By position: adding listings moves the ones already made.
        for (size_t e = 0; e < listings_[index].entries.size(); ++e) {
          Listing::Entry& entry = listings_[index].entries[e];
          if (!entry.directory) continue;
          entry.listing = listings_.size();
          next.push_back(entry.listing);
          std::string path = std::move(entry.path);
          listings_.push_back(Listing{std::move(path), index, {}, {}, {}, false});
        }
      }
      depth = std::move(next);
    }
    // An argument that cannot be listed at all stops the run; one listed in part fails alone.
    if (listings_[0].error && !listings_[0].opened) {
      return Err(str_cat("failed to walk ", shown_path(root_), ": ", *listings_[0].error));
    }
    collect(0, files, failures);
    return {};
  }

 private:
  // Lists one directory; reads only the listings of its ancestors, which are complete.
  void list(Listing& listing) {
    const std::string& path = listing.path;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      listing.error = io_error(path, errno);
      return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      listing.error = io_error(path, errno);
      ::close(fd);
      return;
    }
    for (size_t a = listing.parent; a != kNone; a = listings_[a].parent) {
      if (listings_[a].identity.dev == st.st_dev && listings_[a].identity.ino == st.st_ino) {
        ::close(fd);
        listing.error = str_cat("File system loop found: ", shown_path(path), " points to an ancestor");
        return;
      }
    }
    listing.identity = {st.st_dev, st.st_ino};
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      listing.error = io_error(path, errno);
      ::close(fd);
      return;
    }
    listing.opened = true;
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        // What was listed before the error is walked; the directory still fails.
        if (errno != 0 && !listing.error) listing.error = io_error(path, errno);
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      visit_entry(listing, join_path(path, name), name, entry->d_type);
    }
    ::closedir(dir);
    // The paths share everything before the names, which are normal path components: byte
    // order is path order.
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const Listing::Entry& a, const Listing::Entry& b) { return a.path < b.path; });
  }

  // Records one entry.
  void visit_entry(Listing& listing, std::string path, std::string_view name, unsigned char type) {
    if (name == "__pycache__") return;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        // The directory is not listed whole: it fails (once), and its other entries are walked.
        if (!listing.error) listing.error = io_error(path, errno);
        return;
      }
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    switch (type) {
      case DT_DIR:
        listing.entries.push_back({std::move(path), true});
        return;
      case DT_REG:
        if (ends_with_py(name)) listing.entries.push_back({std::move(path), false});
        return;
      case DT_LNK: {
        struct stat target;
        if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) && ends_with_py(name)) {
          listing.entries.push_back({std::move(path), false});
        }
        return;  // dangling links and links to anything else are skipped
      }
      default:
        return;
    }
  }

  // The files and failures below a listing in depth-first order, which is path order.
  void collect(size_t index, std::vector<std::string>& files, std::vector<std::string>& failures) {
    Listing& listing = listings_[index];
    if (listing.error) {
      failures.push_back(str_cat("failed to list ", shown_path(listing.path), ": ", *listing.error));
    }
    for (Listing::Entry& entry : listings_[index].entries) {
      if (!entry.directory) {
        files.push_back(std::move(entry.path));
      } else {
        collect(entry.listing, files, failures);
      }
    }
  }

  // The walker's text for a directory it could not open or read.
  static std::string io_error(const std::string& path, int error) {
    return str_cat("IO error for operation on ", shown_path(path), ": ", os_error_text(error));
  }

  const std::string& root_;
  std::vector<Listing> listings_;
};

}  // namespace

std::string os_error_text(int error_number) {
  char buffer[256];
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return str_cat(text, " (os error ", error_number, ")");
}

Result<void, std::string> discover(const std::string& path, std::vector<std::string>& files,
                                   std::vector<std::string>& failures, const ForEachIndex& for_each) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int error = errno;
    return Err(str_cat("failed to inspect ", shown_path(path), ": failed to query metadata of file `",
                       shown_path(path), "`: ", os_error_text(error)));
  }
  if (S_ISREG(st.st_mode)) {
    files.push_back(path);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return Err(str_cat(shown_path(path), " is neither a file nor a directory"));
  // A directory argument named __pycache__ contributes nothing.
  if (file_name(path) == std::optional<std::string_view>("__pycache__")) return {};
  return Walker(path).walk(files, failures, for_each);
}

}  // namespace tulo::cli
