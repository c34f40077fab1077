#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/cli.h"
#include "common/str_cat.h"
#include "source/source.h"

namespace tulo::cli {

namespace {

bool ends_with_py(std::string_view name) { return name.size() >= 3 && name.substr(name.size() - 3) == ".py"; }

struct DirIdentity {
  dev_t dev;
  ino_t ino;
};

// Walks one directory argument. Links inside the tree are not followed; a link to a Python
// file counts as a file. `ancestors` guards against loops through bind mounts.
class Walker {
 public:
  Walker(const std::string& root, std::vector<std::string>& files) : root_(root), files_(files) {}

  Result<void, std::string> walk_directory(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Err(walk_error(path, errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int error = errno;
      ::close(fd);
      return Err(walk_error(path, error));
    }
    for (const DirIdentity& a : ancestors_) {
      if (a.dev == st.st_dev && a.ino == st.st_ino) {
        ::close(fd);
        return Err(str_cat("failed to walk ", shown_path(root_), ": File system loop found: ", shown_path(path),
                           " points to an ancestor"));
      }
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      int error = errno;
      ::close(fd);
      return Err(walk_error(path, error));
    }
    ancestors_.push_back({st.st_dev, st.st_ino});
    Result<void, std::string> result;
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) result = Err(walk_error(path, errno));
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      result = visit_entry(join_path(path, name), name, entry->d_type);
      if (!result) break;
    }
    ::closedir(dir);
    ancestors_.pop_back();
    return result;
  }

 private:
  Result<void, std::string> visit_entry(std::string path, std::string_view name, unsigned char type) {
    if (name == "__pycache__") return {};
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) return Err(walk_error(path, errno));
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    switch (type) {
      case DT_DIR:
        return walk_directory(path);
      case DT_REG:
        if (ends_with_py(name)) files_.push_back(std::move(path));
        return {};
      case DT_LNK: {
        struct stat target;
        if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) && ends_with_py(name)) {
          files_.push_back(std::move(path));
        }
        return {};  // dangling links and links to anything else are skipped
      }
      default:
        return {};
    }
  }

  std::string walk_error(const std::string& path, int error) const {
    return str_cat("failed to walk ", shown_path(root_), ": IO error for operation on ", shown_path(path), ": ",
                   os_error_text(error));
  }

  const std::string& root_;
  std::vector<std::string>& files_;
  std::vector<DirIdentity> ancestors_;
};

}  // namespace

std::string os_error_text(int error_number) {
  char buffer[256];
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return str_cat(text, " (os error ", error_number, ")");
}

Result<void, std::string> discover(const std::string& path, std::vector<std::string>& files) {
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
  Walker walker(path, files);
  return walker.walk_directory(path);
}

}  // namespace tulo::cli
