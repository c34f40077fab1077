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
// a depth-first walk, so the files and the first error are those of a walk in listing order.
// Each listing sorts its entries by name where it is made: a walk without errors then yields
// its files in path order, and the run need not sort them again (a walk that meets an error
// puts its entries back in listing order to find the first one).
struct Listing {
  struct Entry {
    std::string path;
    bool directory = false;  // a subdirectory, otherwise a Python file
    size_t listing = kNone;  // a subdirectory's listing, once the walk has made it
    size_t position = 0;     // in listing order
  };

  std::string path;
  size_t parent = kNone;  // the listing this directory was found in
  DirIdentity identity;
  std::vector<Entry> entries;         // by name, or in listing order once the walk met an error
  std::optional<std::string> error;   // the walk stops here, after the entries above
};

// Walks one directory argument. Links inside the tree are not followed; a link to a Python
// file counts as a file. A directory that is its own ancestor (a loop through bind mounts)
// stops the walk.
class Walker {
 public:
  explicit Walker(const std::string& root) : root_(root) {}

  Result<void, std::string> walk(std::vector<std::string>& files, const ForEachIndex& for_each) {
    listings_.push_back(Listing{root_, kNone, {}, {}, {}});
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
          listings_.push_back(Listing{std::move(path), index, {}, {}, {}});
        }
      }
      depth = std::move(next);
    }
    bool failed = std::any_of(listings_.begin(), listings_.end(), [](const Listing& l) { return l.error.has_value(); });
    if (failed) {
      for (Listing& listing : listings_) {
        std::sort(listing.entries.begin(), listing.entries.end(),
                  [](const Listing::Entry& a, const Listing::Entry& b) { return a.position < b.position; });
      }
    }
    return collect(0, files);
  }

 private:
  // Lists one directory; reads only the listings of its ancestors, which are complete.
  void list(Listing& listing) {
    const std::string& path = listing.path;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      listing.error = walk_error(path, errno);
      return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      listing.error = walk_error(path, errno);
      ::close(fd);
      return;
    }
    for (size_t a = listing.parent; a != kNone; a = listings_[a].parent) {
      if (listings_[a].identity.dev == st.st_dev && listings_[a].identity.ino == st.st_ino) {
        ::close(fd);
        listing.error = str_cat("failed to walk ", shown_path(root_), ": File system loop found: ", shown_path(path),
                                " points to an ancestor");
        return;
      }
    }
    listing.identity = {st.st_dev, st.st_ino};
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      listing.error = walk_error(path, errno);
      ::close(fd);
      return;
    }
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) listing.error = walk_error(path, errno);
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (!visit_entry(listing, join_path(path, name), name, entry->d_type)) break;
    }
    ::closedir(dir);
    // The paths share everything before the names, which are normal path components: byte
    // order is path order.
    for (size_t i = 0; i < listing.entries.size(); ++i) listing.entries[i].position = i;
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const Listing::Entry& a, const Listing::Entry& b) { return a.path < b.path; });
  }

  // Records one entry; false when it ends the walk.
  bool visit_entry(Listing& listing, std::string path, std::string_view name, unsigned char type) {
    if (name == "__pycache__") return true;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        listing.error = walk_error(path, errno);
        return false;
      }
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    switch (type) {
      case DT_DIR:
        listing.entries.push_back({std::move(path), true});
        return true;
      case DT_REG:
        if (ends_with_py(name)) listing.entries.push_back({std::move(path), false});
        return true;
      case DT_LNK: {
        struct stat target;
        if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) && ends_with_py(name)) {
          listing.entries.push_back({std::move(path), false});
        }
        return true;  // dangling links and links to anything else are skipped
      }
      default:
        return true;
    }
  }

  // The files below a listing in depth-first order, up to the first error.
  Result<void, std::string> collect(size_t index, std::vector<std::string>& files) {
    for (Listing::Entry& entry : listings_[index].entries) {
      if (!entry.directory) {
        files.push_back(std::move(entry.path));
      } else if (Result<void, std::string> below = collect(entry.listing, files); !below) {
        return below;
      }
    }
    if (listings_[index].error) return Err(std::move(*listings_[index].error));
    return {};
  }

  std::string walk_error(const std::string& path, int error) const {
    return str_cat("failed to walk ", shown_path(root_), ": IO error for operation on ", shown_path(path), ": ",
                   os_error_text(error));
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
                                   const ForEachIndex& for_each) {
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
  return Walker(path).walk(files, for_each);
}

}  // namespace tulo::cli
