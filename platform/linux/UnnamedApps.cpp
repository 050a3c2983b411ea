#include "platform/linux/UnnamedApps.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/linux/InterceptionSupport.h"
#include "platform/linux/KernelTypes.h"
#include "platform/linux/ProcessIdentity.h"

namespace tardigon {

namespace {

using bpf::Program;

// The entry of a process: the key of its executable's name, then its generation.
struct ProcessEntry {
    UnnamedApps::Key key;
    std::uint64_t generation;
};
static_assert(sizeof(ProcessEntry) == UnnamedApps::keySize + 8);

constexpr std::int16_t keySlot = -72; // ProcessEntry on the stack of the exec program
constexpr auto generationSlot =
    static_cast<std::int16_t>(keySlot + static_cast<int>(UnnamedApps::keySize));
constexpr std::uint32_t maxProcesses = 1 << 16;
constexpr std::uint32_t maxCgroups = 1 << 16;

struct Offsets {
    std::uint32_t taskMm, taskPid, taskTgid, mmExeFile, fileDentry, dentryName;
};

std::optional<Offsets> offsets(std::string& error) {
    auto types = KernelTypes::load(error);
    if (!types)
        return std::nullopt;
    auto at = [&](std::string_view structure, std::string_view member) {
        auto found = types->offset(structure, member);
        if (!found)
            error = "the kernel's " + std::string(structure) + " has no " + std::string(member);
        return found;
    };
    auto mm = at("task_struct", "mm"), pid = at("task_struct", "pid"),
         tgid = at("task_struct", "tgid"), exe = at("mm_struct", "exe_file"),
         path = at("file", "f_path"), dentry = at("path", "dentry"), name = at("dentry", "d_name"),
         text = at("qstr", "name");
    if (!mm || !pid || !tgid || !exe || !path || !dentry || !name || !text)
        return std::nullopt;
    return Offsets{*mm, *pid, *tgid, *exe, *path + *dentry, *name + *text};
}

// r3 = the pointer at [r10 - 8] plus `offset` (or r6 plus it, the first time); reads 8 bytes from
// there into [r10 - 8]; on a fault jumps to `failed`.
void followPointer(Program& p, bool fromTask, std::uint32_t offset, int failed) {
    if (fromTask)
        p.move(BPF_REG_3, BPF_REG_6);
    else
        p.loadMem(BPF_DW, BPF_REG_3, BPF_REG_10, -8);
    p.addImm(BPF_REG_3, static_cast<std::int32_t>(offset));
    p.stackPointer(BPF_REG_1, -8);
    p.moveImm(BPF_REG_2, 8);
    p.call(BPF_FUNC_probe_read_kernel);
    p.jumpImm(BPF_JNE, BPF_REG_0, 0, failed);
}

// At exec (sched_process_exec, args: task, old pid, binprm): processes[tgid] = key of the file
// name of current->mm->exe_file, the file /proc/PID/exe shows. A name that cannot be read
// removes the entry: the one the process had before exec no longer says who it is.
std::vector<bpf_insn> execProgram(const Offsets& at, int processes) {
    constexpr int nameBytes = static_cast<int>(UnnamedApps::keySize) - 1;
    enum { failed = 0, done = 1, stored = 2, cutBase = 3 };
    Program p;
    p.loadMem(BPF_DW, BPF_REG_6, BPF_REG_1, 0);
    followPointer(p, true, at.taskMm, failed);
    followPointer(p, false, at.mmExeFile, failed);
    followPointer(p, false, at.fileDentry, failed);
    followPointer(p, false, at.dentryName, failed);
    for (int i = 0; i < static_cast<int>(UnnamedApps::keySize); i += 8)
        p.storeImm(BPF_DW, BPF_REG_10, static_cast<std::int16_t>(keySlot + i), 0);
    p.loadMem(BPF_DW, BPF_REG_3, BPF_REG_10, -8);
    p.stackPointer(BPF_REG_1, keySlot);
    p.moveImm(BPF_REG_2, static_cast<std::int32_t>(UnnamedApps::keySize));
    p.call(BPF_FUNC_probe_read_kernel_str);
    p.jumpImm(BPF_JSLE, BPF_REG_0, 0, failed);
    // The key ends at the first '.': zero from there on.
    for (int i = 0; i < nameBytes; ++i) {
        p.loadMem(BPF_B, BPF_REG_1, BPF_REG_10, static_cast<std::int16_t>(keySlot + i));
        p.jumpImm(BPF_JEQ, BPF_REG_1, 0, done);
        p.jumpImm(BPF_JEQ, BPF_REG_1, '.', cutBase + i);
    }
    p.jump(done);
    for (int i = 0; i < nameBytes; ++i) {
        p.label(cutBase + i);
        p.storeImm(BPF_B, BPF_REG_10, static_cast<std::int16_t>(keySlot + i), 0);
    }
    p.label(done);
    // A new generation: the process is not the program it was before.
    p.call(BPF_FUNC_ktime_get_ns);
    p.storeMem(BPF_DW, BPF_REG_10, generationSlot, BPF_REG_0);
    p.call(BPF_FUNC_get_current_pid_tgid);
    p.shiftRightImm(BPF_REG_0, 32);
    p.storeMem(BPF_W, BPF_REG_10, -80, BPF_REG_0);
    p.loadMap(BPF_REG_1, processes);
    p.stackPointer(BPF_REG_2, -80);
    p.stackPointer(BPF_REG_3, keySlot);
    p.moveImm(BPF_REG_4, BPF_ANY);
    p.call(BPF_FUNC_map_update_elem);
    p.jumpImm(BPF_JEQ, BPF_REG_0, 0, stored);
    p.label(failed);
    p.call(BPF_FUNC_get_current_pid_tgid);
    p.shiftRightImm(BPF_REG_0, 32);
    p.storeMem(BPF_W, BPF_REG_10, -80, BPF_REG_0);
    p.loadMap(BPF_REG_1, processes);
    p.stackPointer(BPF_REG_2, -80);
    p.call(BPF_FUNC_map_delete_elem);
    p.label(stored);
    p.moveImm(BPF_REG_0, 0);
    p.exit();
    return p.finished();
}

// At fork (sched_process_fork, args: parent, child), run by the parent: a new process (not a
// thread) inherits its parent's name with a generation of its own; without an entry for the
// parent it has none, whatever a process that had its pid before left behind.
std::vector<bpf_insn> forkProgram(const Offsets& at, int processes) {
    enum { out = 0, unknown = 1 };
    constexpr std::int16_t copy = -96; // the child's ProcessEntry
    constexpr auto entryBytes = static_cast<std::int16_t>(sizeof(ProcessEntry));
    Program p;
    p.loadMem(BPF_DW, BPF_REG_6, BPF_REG_1, 8);
    for (auto [offset, slot] : {std::pair{at.taskPid, -8}, std::pair{at.taskTgid, -4}}) {
        p.move(BPF_REG_3, BPF_REG_6);
        p.addImm(BPF_REG_3, static_cast<std::int32_t>(offset));
        p.stackPointer(BPF_REG_1, static_cast<std::int16_t>(slot));
        p.moveImm(BPF_REG_2, 4);
        p.call(BPF_FUNC_probe_read_kernel);
        p.jumpImm(BPF_JNE, BPF_REG_0, 0, out);
    }
    p.loadMem(BPF_W, BPF_REG_1, BPF_REG_10, -8);
    p.loadMem(BPF_W, BPF_REG_2, BPF_REG_10, -4);
    p.jumpReg(BPF_JNE, BPF_REG_1, BPF_REG_2, out);
    p.call(BPF_FUNC_get_current_pid_tgid);
    p.shiftRightImm(BPF_REG_0, 32);
    p.storeMem(BPF_W, BPF_REG_10, -16, BPF_REG_0);
    p.loadMap(BPF_REG_1, processes);
    p.stackPointer(BPF_REG_2, -16);
    p.call(BPF_FUNC_map_lookup_elem);
    p.jumpImm(BPF_JEQ, BPF_REG_0, 0, unknown);
    for (std::int16_t offset = 0; offset < entryBytes; offset += 8) {
        p.loadMem(BPF_DW, BPF_REG_1, BPF_REG_0, offset);
        p.storeMem(BPF_DW, BPF_REG_10, static_cast<std::int16_t>(copy + offset), BPF_REG_1);
    }
    p.call(BPF_FUNC_ktime_get_ns);
    p.storeMem(
        BPF_DW, BPF_REG_10,
        static_cast<std::int16_t>(copy + static_cast<int>(offsetof(ProcessEntry, generation))),
        BPF_REG_0);
    p.loadMap(BPF_REG_1, processes);
    p.stackPointer(BPF_REG_2, -8);
    p.stackPointer(BPF_REG_3, copy);
    p.moveImm(BPF_REG_4, BPF_ANY);
    p.call(BPF_FUNC_map_update_elem);
    p.jumpImm(BPF_JEQ, BPF_REG_0, 0, out);
    p.label(unknown);
    p.loadMap(BPF_REG_1, processes);
    p.stackPointer(BPF_REG_2, -8);
    p.call(BPF_FUNC_map_delete_elem);
    p.label(out);
    p.moveImm(BPF_REG_0, 0);
    p.exit();
    return p.finished();
}

// At exit (sched_process_exit), run by the exiting thread: the process's entry goes with its
// main thread.
std::vector<bpf_insn> exitProgram(int processes) {
    enum { out = 0 };
    Program p;
    p.call(BPF_FUNC_get_current_pid_tgid);
    p.move(BPF_REG_1, BPF_REG_0);
    p.shiftRightImm(BPF_REG_1, 32);
    p.add(BPF_ALU | BPF_MOV | BPF_X, BPF_REG_2, BPF_REG_0, 0, 0); // the low half: the thread id
    p.jumpReg(BPF_JNE, BPF_REG_1, BPF_REG_2, out);
    p.storeMem(BPF_W, BPF_REG_10, -8, BPF_REG_1);
    p.loadMap(BPF_REG_1, processes);
    p.stackPointer(BPF_REG_2, -8);
    p.call(BPF_FUNC_map_delete_elem);
    p.label(out);
    p.moveImm(BPF_REG_0, 0);
    p.exit();
    return p.finished();
}

std::string readFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

struct CgroupLines {
    std::string unified; // the v2 path; empty when there is none
    // The app unit of a v1 hierarchy that the v2 path does not show, if any.
    std::optional<std::string> unmirroredApp;
};

// A process's /proc/PID/cgroup text: "ID:CONTROLLERS:PATH" per hierarchy, "0::PATH" for v2.
CgroupLines cgroupLines(const std::string& text) {
    CgroupLines lines;
    std::vector<std::string> legacyApps;
    std::istringstream input(text);
    for (std::string line; std::getline(input, line);) {
        auto first = line.find(':');
        auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        std::string path = line.substr(second + 1);
        if (line.compare(0, second + 1, "0::") == 0)
            lines.unified = path;
        else if (auto app = ProcessIdentity::applicationIdFromCgroup(path))
            legacyApps.push_back(*app);
    }
    auto unifiedApp = ProcessIdentity::applicationIdFromCgroup(lines.unified);
    for (const auto& app : legacyApps)
        if (app != unifiedApp)
            lines.unmirroredApp = app;
    return lines;
}

// The daemon names a process by the first app unit among all its hierarchies; the kernel sees
// only the v2 one. Where a v1 hierarchy holds an app unit that v2 does not, the two disagree.
std::optional<std::string> unmirroredApps() {
    DIR* proc = opendir("/proc");
    if (!proc)
        return std::string("/proc cannot be read");
    std::optional<std::string> found;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        auto lines = cgroupLines(readFile(std::string("/proc/") + entry->d_name + "/cgroup"));
        if (lines.unmirroredApp) {
            found = "process " + std::string(entry->d_name) + " is in the app unit of " +
                    *lines.unmirroredApp + " only in a cgroup v1 hierarchy";
            break;
        }
    }
    closedir(proc);
    return found;
}

} // namespace

// Where systemd keeps its units in a v1 hierarchy, processes it starts later may sit in an app
// unit there while v2 shows them at its root, and that is not something a scan at start can see.
std::optional<std::string> UnnamedApps::unitsInLegacyHierarchy(const std::string& mounts) {
    std::istringstream input(mounts);
    for (std::string line; std::getline(input, line);) {
        std::istringstream fields(line);
        std::string source, target, type;
        if (!(fields >> source >> target >> type) || type != "cgroup")
            continue;
        DIR* entries = opendir(target.c_str());
        if (!entries)
            continue;
        std::optional<std::string> found;
        while (dirent* entry = readdir(entries)) {
            std::string_view name = entry->d_name;
            if (name.ends_with(".slice") || name.ends_with(".scope") ||
                name.ends_with(".service")) {
                found = "the cgroup v1 hierarchy at " + target + " holds systemd units";
                break;
            }
        }
        closedir(entries);
        if (found)
            return found;
    }
    return std::nullopt;
}

namespace {

ClaimableApps either(const ClaimableApps& a, const ClaimableApps& b) {
    ClaimableApps both = a;
    both.everyApp = a.everyApp || b.everyApp;
    both.identifiers.insert(both.identifiers.end(), b.identifiers.begin(), b.identifiers.end());
    return both;
}

} // namespace

UnnamedApps::Key UnnamedApps::keyOf(std::string_view name) {
    Key key{};
    name = name.substr(0, std::min(name.find('.'), keySize - 1));
    std::copy(name.begin(), name.end(), key.begin());
    return key;
}

std::unique_ptr<UnnamedApps> UnnamedApps::install(const ClaimableApps& claimable,
                                                  std::string& error) {
    std::string mounts = readFile("/proc/self/mounts");
    if (auto why = unitsInLegacyHierarchy(mounts)) {
        error = *why;
        return nullptr;
    }
    if (auto why = unmirroredApps()) {
        error = *why;
        return nullptr;
    }
    auto at = offsets(error);
    if (!at)
        return nullptr;
    std::unique_ptr<UnnamedApps> apps(new UnnamedApps());
    apps->processes_ = bpf::makeMap(BPF_MAP_TYPE_LRU_HASH, 4, sizeof(ProcessEntry), maxProcesses);
    apps->names_ = bpf::makeMap(BPF_MAP_TYPE_HASH, keySize, 1, 1 << 12);
    apps->cgroups_ = bpf::makeMap(BPF_MAP_TYPE_LRU_HASH, 8, 4, maxCgroups);
    apps->settings_ = bpf::makeMap(BPF_MAP_TYPE_ARRAY, 4, 4, 1);
    if (apps->processes_ < 0 || apps->names_ < 0 || apps->cgroups_ < 0 || apps->settings_ < 0) {
        error = std::string("BPF maps: ") + std::strerror(errno);
        return nullptr;
    }
    apps->cgroupRoot_ = bpf::openCgroupRoot(error);
    if (apps->cgroupRoot_ < 0)
        return nullptr;
    apps->legacyMounted_ = mounts.find(" cgroup ") != std::string::npos;
    {
        std::lock_guard lock(apps->mutex_);
        apps->write(claimable);
        apps->scanCgroups(apps->cgroupRoot_, 0);
    }
    // Exit first, then fork, then exec: an entry is never written that nothing would remove.
    const std::pair<const char*, std::vector<bpf_insn>> programs[] = {
        {"sched_process_exit", exitProgram(apps->processes_)},
        {"sched_process_fork", forkProgram(*at, apps->processes_)},
        {"sched_process_exec", execProgram(*at, apps->processes_)}};
    for (std::size_t i = 0; i < std::size(programs); ++i) {
        std::string log;
        int program = bpf::load(programs[i].second, BPF_PROG_TYPE_RAW_TRACEPOINT,
                                static_cast<bpf_attach_type>(0), log);
        if (program < 0) {
            error = std::string("BPF program for ") + programs[i].first + ": " + log;
            return nullptr;
        }
        apps->programs_[i] = program;
        bpf_attr attr{};
        attr.raw_tracepoint.name = reinterpret_cast<std::uint64_t>(programs[i].first);
        attr.raw_tracepoint.prog_fd = static_cast<std::uint32_t>(program);
        int link = static_cast<int>(bpf::call(BPF_RAW_TRACEPOINT_OPEN, attr));
        if (link < 0) {
            error = std::string("attaching to ") + programs[i].first + ": " + std::strerror(errno);
            return nullptr;
        }
        apps->links_[i] = link;
    }
    return apps;
}

UnnamedApps::~UnnamedApps() {
    for (int fd : links_)
        if (fd >= 0)
            close(fd);
    for (int fd : programs_)
        if (fd >= 0)
            close(fd);
    for (int fd : {processes_, names_, cgroups_, settings_, cgroupRoot_})
        if (fd >= 0)
            close(fd);
}

void UnnamedApps::emitDecision(Program& p, std::int16_t cgroupSlot, std::int16_t scratch,
                               int unnamed, int keep) const {
    p.storeImm(BPF_W, BPF_REG_10, scratch, 0);
    p.loadMap(BPF_REG_1, settings_);
    p.stackPointer(BPF_REG_2, scratch);
    p.call(BPF_FUNC_map_lookup_elem);
    p.jumpImm(BPF_JEQ, BPF_REG_0, 0, keep);
    p.loadMem(BPF_W, BPF_REG_1, BPF_REG_0, 0);
    p.jumpImm(BPF_JNE, BPF_REG_1, 0, keep);
    p.loadMap(BPF_REG_1, cgroups_);
    p.stackPointer(BPF_REG_2, cgroupSlot);
    p.call(BPF_FUNC_map_lookup_elem);
    p.jumpImm(BPF_JEQ, BPF_REG_0, 0, keep);
    p.loadMem(BPF_W, BPF_REG_1, BPF_REG_0, 0);
    p.jumpImm(BPF_JEQ, BPF_REG_1, unnamedApp, unnamed);
    p.jumpImm(BPF_JNE, BPF_REG_1, notAnApp, keep);
    p.call(BPF_FUNC_get_current_pid_tgid);
    p.shiftRightImm(BPF_REG_0, 32);
    p.storeMem(BPF_W, BPF_REG_10, scratch, BPF_REG_0);
    p.loadMap(BPF_REG_1, processes_);
    p.stackPointer(BPF_REG_2, scratch);
    p.call(BPF_FUNC_map_lookup_elem);
    p.jumpImm(BPF_JEQ, BPF_REG_0, 0, keep);
    p.move(BPF_REG_2, BPF_REG_0);
    p.loadMap(BPF_REG_1, names_);
    p.call(BPF_FUNC_map_lookup_elem);
    p.jumpImm(BPF_JNE, BPF_REG_0, 0, keep);
    p.jump(unnamed);
}

std::optional<std::uint64_t> UnnamedApps::generationOf(std::uint32_t tgid) const {
    ProcessEntry entry{};
    if (!bpf::lookup(processes_, &tgid, &entry))
        return std::nullopt;
    return entry.generation;
}

void UnnamedApps::rulesChanging(const ClaimableApps& next) {
    std::lock_guard lock(mutex_);
    write(either(claimable_, next));
}

void UnnamedApps::rulesChanged(const ClaimableApps& now) {
    std::lock_guard lock(mutex_);
    write(now);
}

void UnnamedApps::write(const ClaimableApps& apps) {
    claimable_ = apps;
    const std::uint32_t zero = 0, one = 1;
    const bool everyApp = apps.everyApp || disabled_;
    // Widening first and narrowing last, so that no moment claims less than both ends.
    if (everyApp)
        bpf::update(settings_, &zero, &one);
    std::set<Key> keys;
    for (const std::string& identifier : apps.identifiers) {
        keys.insert(keyOf(identifier));
        // /proc/PID/exe shows a deleted file with this ending; the kernel's name has none.
        constexpr std::string_view deleted = " (deleted)";
        if (identifier.ends_with(deleted))
            keys.insert(keyOf(identifier.substr(0, identifier.size() - deleted.size())));
    }
    const std::uint8_t present = 1;
    for (const Key& key : keys)
        if (!keys_.contains(key) && !bpf::update(names_, key.data(), &present))
            disable("the kernel map of the rules' names is full");
    std::vector<std::pair<std::uint64_t, CgroupKind>> narrowed;
    for (const auto& [cgroup, app] : apps_) {
        if (!app)
            continue;
        CgroupKind kind = apps.covers(*app) ? namedApp : unnamedApp;
        // A named app unit the map cannot say so of must at least not stay marked unnamed.
        if (kind == namedApp && !bpf::update(cgroups_, &cgroup, &kind) &&
            !bpf::erase(cgroups_, &cgroup) && errno != ENOENT)
            disable("the kernel map of cgroups cannot be written");
        else if (kind == unnamedApp)
            narrowed.emplace_back(cgroup, kind);
    }
    for (const auto& [cgroup, kind] : narrowed)
        bpf::update(cgroups_, &cgroup, &kind);
    for (const Key& key : keys_)
        if (!keys.contains(key))
            bpf::erase(names_, key.data());
    keys_ = std::move(keys);
    if (!everyApp && !disabled_)
        bpf::update(settings_, &zero, &zero);
}

void UnnamedApps::classify(std::uint64_t cgroupId, const std::string& name) {
    auto app = ProcessIdentity::applicationIdFromCgroup(name);
    CgroupKind kind = !app ? notAnApp : claimable_.covers(*app) ? namedApp : unnamedApp;
    apps_[cgroupId] = app;
    bpf::update(cgroups_, &cgroupId, &kind);
}

void UnnamedApps::scanCgroups(int directory, int depth) {
    struct stat self {};
    if (depth == 0 && fstat(directory, &self) == 0)
        classify(self.st_ino, "");
    if (depth >= 32 || apps_.size() >= maxCgroups)
        return;
    int copy = dup(directory);
    DIR* entries = copy < 0 ? nullptr : fdopendir(copy);
    if (!entries) {
        if (copy >= 0)
            close(copy);
        return;
    }
    while (dirent* entry = readdir(entries)) {
        if (entry->d_type != DT_DIR || entry->d_name[0] == '.')
            continue;
        int child = openat(directory, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (child < 0)
            continue;
        struct stat status {};
        if (fstat(child, &status) == 0)
            classify(status.st_ino, entry->d_name);
        scanCgroups(child, depth + 1);
        close(child);
        if (apps_.size() >= maxCgroups)
            break;
    }
    closedir(entries);
}

void UnnamedApps::disable(const std::string& why) {
    if (disabled_)
        return;
    disabled_ = true;
    const std::uint32_t zero = 0, one = 1;
    bpf::update(settings_, &zero, &one);
    detail::hostLog().error("Every new process passes through the daemon again: " + why);
}

void UnnamedApps::learnCgroup(std::uint64_t cgroupId, std::int32_t pid) {
    std::lock_guard lock(mutex_);
    if (disabled_ || (!legacyMounted_ && apps_.contains(cgroupId)))
        return;
    // A known v2 cgroup says nothing of the v1 ones: a process there may still be in an app
    // unit only v1 shows.
    auto lines = cgroupLines(readFile("/proc/" + std::to_string(pid) + "/cgroup"));
    if (lines.unmirroredApp) {
        disable("process " + std::to_string(pid) + " is in the app unit of " +
                *lines.unmirroredApp + " only in a cgroup v1 hierarchy");
        return;
    }
    // Past the cap a cgroup stays unknown to the kernel, so its flows keep coming here.
    if (apps_.contains(cgroupId) || apps_.size() >= maxCgroups)
        return;
    if (lines.unified.empty() || lines.unified.front() != '/')
        return;
    // The process may have moved on: only the cgroup whose id the kernel recorded is classified.
    struct stat status {};
    std::string relative = lines.unified.substr(1);
    int rc = relative.empty() ? fstat(cgroupRoot_, &status)
                              : fstatat(cgroupRoot_, relative.c_str(), &status, 0);
    if (rc != 0 || status.st_ino != cgroupId)
        return;
    auto slash = lines.unified.rfind('/');
    classify(cgroupId, lines.unified.substr(slash + 1));
}

} // namespace tardigon
