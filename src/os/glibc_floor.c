/* Keeps the Linux binary within glibc 2.34: the two functions of newer glibc releases that
 * the statically linked GCC runtime calls are defined here, on older interfaces, so the link
 * binds those calls to these definitions instead of to versioned symbols of the system's
 * glibc. Built into the quillpost executable itself (an object of a static library would be
 * looked at before the runtime libraries ask for the symbols).
 *   _dl_find_object (glibc 2.35): libgcc's unwinder finds the exception tables of the code at
 *     an address with it; here dl_iterate_phdr (glibc 2.2.5) walks the loaded objects.
 *   arc4random (glibc 2.36): libstdc++'s std::random_device may ask it for entropy; here
 *     getentropy (glibc 2.25) gives it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct qp_find {
  uintptr_t pc;
  struct dl_find_object* out;
  int found;
};

static int qp_find_object(struct dl_phdr_info* info, size_t size, void* data) {
  struct qp_find* find = data;
  (void)size;
  uintptr_t lo = UINTPTR_MAX, hi = 0, eh = 0;
  int inside = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    uintptr_t start = info->dlpi_addr + ph->p_vaddr;
    if (ph->p_type == PT_LOAD) {
      if (start < lo) lo = start;
      if (start + ph->p_memsz > hi) hi = start + ph->p_memsz;
      if (find->pc >= start && find->pc < start + ph->p_memsz) inside = 1;
    } else if (ph->p_type == PT_GNU_EH_FRAME) {
      eh = start;
    }
  }
  if (!inside) return 0;
  memset(find->out, 0, sizeof *find->out);
  find->out->dlfo_map_start = (void*)lo;
  find->out->dlfo_map_end = (void*)hi;
  find->out->dlfo_eh_frame = (void*)eh;
  find->found = 1;
  return 1;
}

int _dl_find_object(void* pc, struct dl_find_object* result) {
  struct qp_find find = {(uintptr_t)pc, result, 0};
  dl_iterate_phdr(qp_find_object, &find);
  return find.found ? 0 : -1;
}

uint32_t arc4random(void) {
  uint32_t value;
  if (getentropy(&value, sizeof value) != 0) abort();
  return value;
}
