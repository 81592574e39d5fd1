/* A qemu TCG plugin that counts the guest instructions executed between two
 * marker functions: kelvora_count (bench/target/count.cpp) calls a begin
 * marker before the work and one of several end markers after it, and the
 * plugin adds up, per end marker, the regions it closed: how many, their sum,
 * the smallest and the largest. The markers' own instructions are not counted.
 *
 *   qemu-mipsel -plugin insn_count.so,begin=ADDR,end_NAME=ADDR,... PROGRAM
 *
 * With cut=ADDR, a call of that marker (outside any region) prints, for every
 * end marker that closed regions since the last cut, "cut NAME N SUM MIN MAX"
 * over those regions alone: figures per file or per workload, in the order
 * the program made them.
 *
 * With profile=1 it also counts, per translated block, the instructions run
 * inside regions, and prints "block ADDR N" lines for a profile by function.
 *
 * Every translated block adds its instruction count to one total inline (no
 * call per block, so the run stays fast); a marker's block instead calls back,
 * and a region is the difference of the total at its two ends. A block runs
 * whole unless it faults, which the measured code does not do. Branch delay
 * slots belong to their block and are counted as executed.
 *
 * qemu's Debian package ships no plugin header; the few declarations below
 * are those of its plugin interface, version 1 (qemu 7.x). */
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t;
struct qemu_plugin_tb;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS };
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb *tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void *userdata);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op,
                                              void *ptr, uint64_t imm);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb *tb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);
void qemu_plugin_outs(const char *string);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

enum { maxEnds = 16 };

struct End {
  char name[32];
  uint64_t addr;
  uint64_t regions, sum, min, max;
  uint64_t cutRegions, cutSum, cutMin, cutMax; /* since the last cut */
};

static struct End ends[maxEnds];
static int endCount;
static uint64_t beginAddr;
static uint64_t cutAddr;
static uint64_t total;    /* instructions of every block run outside the markers */
static uint64_t openedAt; /* total when the open region began */
static int open;
static int profiling;

/* A block's address and the instructions it ran inside regions. */
struct Block {
  uint64_t addr, insns, ran;
};
enum { maxBlocks = 65536 };
static struct Block blocks[maxBlocks];
static int blockCount;

static void profiled(unsigned int vcpu, void *udata) {
  struct Block *b = udata;
  (void)vcpu;
  if (open) b->ran += b->insns;
}

static void beginRegion(unsigned int vcpu, void *udata) {
  (void)vcpu;
  (void)udata;
  openedAt = total;
  open = 1;
}

static void endRegion(unsigned int vcpu, void *udata) {
  struct End *e = udata;
  (void)vcpu;
  if (!open) return;
  open = 0;
  uint64_t n = total - openedAt;
  if (e->regions == 0 || n < e->min) e->min = n;
  if (n > e->max) e->max = n;
  e->sum += n;
  ++e->regions;
  if (e->cutRegions == 0 || n < e->cutMin) e->cutMin = n;
  if (n > e->cutMax) e->cutMax = n;
  e->cutSum += n;
  ++e->cutRegions;
}

static void cut(unsigned int vcpu, void *udata) {
  (void)vcpu;
  (void)udata;
  char line[256];
  for (int i = 0; i < endCount; ++i) {
    struct End *e = &ends[i];
    if (e->cutRegions == 0) continue;
    snprintf(line, sizeof line, "cut %.31s %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n",
             e->name, e->cutRegions, e->cutSum, e->cutMin, e->cutMax);
    qemu_plugin_outs(line);
    e->cutRegions = e->cutSum = e->cutMin = e->cutMax = 0;
  }
}

static void translated(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  uint64_t at = qemu_plugin_tb_vaddr(tb);
  if (at == beginAddr) {
    qemu_plugin_register_vcpu_tb_exec_cb(tb, beginRegion, QEMU_PLUGIN_CB_NO_REGS, NULL);
    return;
  }
  if (cutAddr != 0 && at == cutAddr) {
    qemu_plugin_register_vcpu_tb_exec_cb(tb, cut, QEMU_PLUGIN_CB_NO_REGS, NULL);
    return;
  }
  for (int i = 0; i < endCount; ++i)
    if (at == ends[i].addr) {
      qemu_plugin_register_vcpu_tb_exec_cb(tb, endRegion, QEMU_PLUGIN_CB_NO_REGS, &ends[i]);
      return;
    }
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &total,
                                           qemu_plugin_tb_n_insns(tb));
  if (profiling && blockCount < maxBlocks) {
    struct Block *b = &blocks[blockCount++];
    b->addr = at;
    b->insns = qemu_plugin_tb_n_insns(tb);
    qemu_plugin_register_vcpu_tb_exec_cb(tb, profiled, QEMU_PLUGIN_CB_NO_REGS, b);
  }
}

static void finished(qemu_plugin_id_t id, void *udata) {
  (void)id;
  (void)udata;
  char line[256];
  for (int i = 0; i < endCount; ++i) {
    const struct End *e = &ends[i];
    snprintf(line, sizeof line, "region %.31s %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n",
             e->name, e->regions, e->sum, e->min, e->max);
    qemu_plugin_outs(line);
  }
  for (int i = 0; i < blockCount; ++i) {
    if (blocks[i].ran == 0) continue;
    snprintf(line, sizeof line, "block 0x%" PRIx64 " %" PRIu64 "\n", blocks[i].addr, blocks[i].ran);
    qemu_plugin_outs(line);
  }
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id,
                                                               const qemu_info_t *info, int argc,
                                                               char **argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    const char *eq = strchr(argv[i], '=');
    if (eq == NULL) return -1;
    uint64_t addr = strtoull(eq + 1, NULL, 0);
    if (strncmp(argv[i], "profile=", 8) == 0) {
      profiling = addr != 0;
    } else if (strncmp(argv[i], "cut=", 4) == 0) {
      cutAddr = addr;
    } else if (strncmp(argv[i], "begin=", 6) == 0) {
      beginAddr = addr;
    } else if (strncmp(argv[i], "end_", 4) == 0 && endCount < maxEnds) {
      struct End *e = &ends[endCount++];
      size_t n = (size_t)(eq - argv[i] - 4);
      if (n >= sizeof e->name) n = sizeof e->name - 1;
      memcpy(e->name, argv[i] + 4, n);
      e->addr = addr;
    } else {
      fprintf(stderr, "insn_count: unknown argument %s\n", argv[i]);
      return -1;
    }
  }
  if (beginAddr == 0 || endCount == 0) {
    fprintf(stderr, "insn_count: needs begin=ADDR and at least one end_NAME=ADDR\n");
    return -1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
  qemu_plugin_register_atexit_cb(id, finished, NULL);
  return 0;
}
