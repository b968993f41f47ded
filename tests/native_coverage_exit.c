/* Preloaded into every process of `make sanitizer-coverage`'s pytest run,
 * for tests/native_coverage.py.
 *
 * A process writes its line counters when it exits; one that ends by _exit
 * (the tool's --jobs workers, the server's children, a forked copy) or by a
 * signal writes none, and its test would seem to reach less than it does.
 * So _exit first writes the counters of every object built with --coverage
 * (each carries its own __gcov_dump, linked in with -u __gcov_dump but
 * hidden: found in the object's symbol table). native_coverage_dump does
 * the same for the pytest process between its tests. And every process that runs
 * with GCOV_PREFIX set leaves "<prefix>/processes/<pid>" naming its program,
 * with " ended" appended when its counters are written: a process killed by
 * a signal is told by the missing word.
 *
 * COVERAGE_BUILD (a -D of the build) is the build directory: only objects
 * under it carry counters. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef COVERAGE_BUILD
#error "build with -DCOVERAGE_BUILD=\"<the build directory>\""
#endif

static char record[4096];

/* Only syscalls and stack buffers: this runs in forked children too. */
static void note_start(void) {
  const char *prefix = getenv("GCOV_PREFIX");
  record[0] = '\0';
  if (!prefix || !*prefix) return;
  char dir[4096];
  if (snprintf(dir, sizeof dir, "%s/processes", prefix) >= (int)sizeof dir) return;
  mkdir(prefix, 0777);
  mkdir(dir, 0777);
  if (snprintf(record, sizeof record, "%s/%d", dir, (int)getpid()) >= (int)sizeof record) {
    record[0] = '\0';
    return;
  }
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) n = 0;
  exe[n] = '\0';
  int fd = open(record, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    record[0] = '\0';
    return;
  }
  if (write(fd, exe, (size_t)n) < 0) record[0] = '\0';
  close(fd);
}

static void note_end(void) {
  if (!record[0]) return;
  int fd = open(record, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, " ended", 6) < 0) {
  }
  close(fd);
}

/* The address of `name` in the object at `path` loaded at `base`, or 0. */
static void *hidden_symbol(const char *path, ElfW(Addr) base, const char *name) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  void *map = MAP_FAILED;
  if (fstat(fd, &st) == 0 && (size_t)st.st_size >= sizeof(ElfW(Ehdr)))
    map = mmap(0, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return 0;
  void *found = 0;
  const char *bytes = map;
  const ElfW(Ehdr) *eh = map;
  size_t size = (size_t)st.st_size;
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 &&
      eh->e_shoff + (size_t)eh->e_shnum * sizeof(ElfW(Shdr)) <= size) {
    const ElfW(Shdr) *sh = (const ElfW(Shdr) *)(bytes + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum && !found; ++i) {
      if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
      const ElfW(Shdr) *strs = &sh[sh[i].sh_link];
      if (sh[i].sh_offset + sh[i].sh_size > size || strs->sh_offset + strs->sh_size > size)
        continue;
      const ElfW(Sym) *sym = (const ElfW(Sym) *)(bytes + sh[i].sh_offset);
      size_t count = sh[i].sh_size / sizeof(ElfW(Sym));
      for (size_t k = 0; k < count; ++k) {
        if (sym[k].st_name >= strs->sh_size || ELF64_ST_TYPE(sym[k].st_info) != STT_FUNC ||
            sym[k].st_shndx == SHN_UNDEF)
          continue;
        if (strcmp(bytes + strs->sh_offset + sym[k].st_name, name) == 0) {
          found = (void *)(base + sym[k].st_value);
          break;
        }
      }
    }
  }
  munmap(map, size);
  return found;
}

/* Calls the function named `data` (__gcov_dump or __gcov_reset) of the
 * object `info`, if it is one of the build's. */
static int call_in_object(struct dl_phdr_info *info, size_t size, void *data) {
  (void)size;
  char exe[4096];
  const char *path = info->dlpi_name;
  if (!path || !*path) {
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 0;
    exe[n] = '\0';
    path = exe;
  }
  char real[4096];
  if (!realpath(path, real)) return 0;
  if (strncmp(real, COVERAGE_BUILD "/", strlen(COVERAGE_BUILD "/")) != 0) return 0;
  void (*call)(void) = (void (*)(void))hidden_symbol(real, info->dlpi_addr, (const char *)data);
  if (call) call();
  return 0;
}

/* For the pytest process: its counters written under the current
 * GCOV_PREFIX (added to what is there), then set to zero, test by test. */
void native_coverage_dump(void) {
  dl_iterate_phdr(call_in_object, "__gcov_dump");
  dl_iterate_phdr(call_in_object, "__gcov_reset");
}

void _exit(int status) {
  static void (*real_exit)(int);
  if (!real_exit) real_exit = (void (*)(int))dlsym(RTLD_NEXT, "_exit");
  dl_iterate_phdr(call_in_object, "__gcov_dump");
  note_end();
  real_exit(status);
  for (;;) {
  }
}

__attribute__((constructor)) static void on_start(void) {
  note_start();
  pthread_atfork(0, 0, note_start);
}

/* Preloaded, this object's destructor runs after those of the objects that
 * write their counters at exit. */
__attribute__((destructor)) static void on_exit_(void) { note_end(); }
