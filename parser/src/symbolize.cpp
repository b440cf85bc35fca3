/* Symbols and source lines from the kernel image and its modules, the way
 * scripts/decode_stacktrace.sh finds them. addr2line runs as a program of
 * its own, given its arguments directly (no shell), once per object file
 * for many addresses at a time. */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "line_scan.h"
#include "vorn_report/groups.h"
#include "vorn_report/summary.h"
#include "vorn_report/symbols.h"

namespace vorn::report
{

namespace
{

namespace fs = std::filesystem;

/* Runs argv with its output read back; false when it could not run or
 * did not exit with 0. */
bool run_program(const std::vector<std::string> &argv, std::string *out)
{
	int fds[2];
	if (pipe(fds) != 0)
		return false;
	pid_t pid = fork();
	if (pid < 0) {
		close(fds[0]);
		close(fds[1]);
		return false;
	}
	if (pid == 0) {
		dup2(fds[1], 1);
		close(fds[0]);
		close(fds[1]);
		// The child gets no input to wait for, and its error messages do not mix with the caller's
		// own.
		int null = open("/dev/null", O_RDWR);
		if (null >= 0) {
			dup2(null, 0);
			dup2(null, 2);
		}
		// These pointers borrow argv's strings, which live until execvp() replaces the process;
		// the list must end in a null pointer.
		std::vector<char *> args;
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execvp(args[0], args.data());
		// Reached only when execvp() failed. _exit() skips the exit handlers and stdio buffers
		// copied from the parent, and the non-zero code makes the parent return false.
		_exit(127);
	}
	// The parent's write end must go first, or read() would never see the end of the output.
	close(fds[1]);
	char buf[65536];
	ssize_t n;
	// Read to the end before waiting: a child blocked on a full pipe would never exit. What was
	// read stays in *out even when the result is false.
	while ((n = read(fds[0], buf, sizeof(buf))) > 0)
		out->append(buf, size_t(n));
	close(fds[0]);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string find_on_path(const std::string &name)
{
	const char *path = std::getenv("PATH");
	std::string dirs = path ? path : "/usr/bin:/bin";
	size_t start = 0;
	// "<=" lets a trailing empty entry count, which stands for the current directory: "/bin:"
	// tries /bin and then ".".
	while (start <= dirs.size()) {
		size_t end = dirs.find(':', start);
		if (end == std::string::npos)
			end = dirs.size();
		std::string dir = dirs.substr(start, end - start);
		std::string full = (dir.empty() ? "." : dir) + "/" + name;
		if (access(full.c_str(), X_OK) == 0)
			return full;
		start = end + 1;
	}
	return {};
}

/* "name+0xoff" and " [module]" of a %pS text. */
struct parsed_symbol {
	std::string name, module;
	uint64_t offset = 0;
	// The other fields count only when this is set. An empty module then means the kernel,
	// matching the "" key in symbolize().
	bool ok = false;
};

parsed_symbol parse_symbol(std::string_view symbol)
{
	parsed_symbol p;
	std::string_view name = function_of(symbol);
	uint64_t size = 0;
	size_t n = detail::scan_prefix(symbol.substr(name.size()), "+0x%X/0x%X",
				       &p.offset, &size);
	if (name.empty() || n == detail::k_no_match)
		return p;
	p.name = std::string(name);
	std::string_view rest = symbol.substr(name.size() + n);
	if (rest.size() > 3 && rest.substr(0, 2) == " [") {
		size_t end = rest.find(']');
		if (end != std::string_view::npos)
			p.module = std::string(rest.substr(2, end - 2));
	}
	p.ok = true;
	return p;
}

/* The module's object under dir: "name.ko", with '_' and '-' taken for
 * each other as module names do. */
std::string find_module(const std::string &dir, const std::string &module)
{
	std::error_code ec;
	auto same = [&](const std::string &file) {
		// The length is checked first, which keeps the suffix compare and the loop's indexes in
		// range. "snd_pcm" matches "snd-pcm.ko".
		if (file.size() != module.size() + 3 ||
		    file.compare(module.size(), 3, ".ko") != 0)
			return false;
		for (size_t i = 0; i < module.size(); i++) {
			char a = file[i] == '-' ? '_' : file[i];
			char b = module[i] == '-' ? '_' : module[i];
			if (a != b)
				return false;
		}
		return true;
	};
	// With an error code the walk ends instead of throwing, so a missing directory gives an empty
	// path. If several files match, directory order decides.
	for (fs::recursive_directory_iterator it(dir, ec), end;
	     !ec && it != end; it.increment(ec))
		if (it->is_regular_file(ec) &&
		    same(it->path().filename().string()))
			return it->path().string();
	return {};
}

struct object {
	std::string path;
	elf_symbols elf;
	/* Where a module's sections stand in memory, as its frames place
	 * them. */
	std::map<std::string, uint64_t> section_base;
};

/* Every (address, %pS text) the report holds, and where its source lines
 * go. */
struct frame_ref {
	uint64_t address;
	// Both pointers lead into the report, so its frame lists must not grow or shrink while these
	// are in use.
	const std::string *symbol;
	std::vector<std::string> *source;
};

std::vector<frame_ref> all_frames(report *r)
{
	std::vector<frame_ref> v;
	auto add = [&](host_trace &t) {
		for (trace_frame &f : t.frames)
			v.push_back({f.address, &f.symbol, &f.source});
	};
	for (cpu_block &c : r->cpus) {
		add(c.stack);
		if (c.task)
			add(c.task->trace);
	}
	for (main_block &m : r->mains)
		for (task_entry &e : m.tasks)
			add(e.trace);
	for (dead_cpu_report &d : r->dead)
		for (snapshot_trace_entry &e : d.trace)
			v.push_back({e.address, &e.symbol, &e.source});
	return v;
}

/* addr2line -i -a over many addresses of one object: each address's
 * block starts with the address itself, then one "file:line" for it and
 * for each function inlined there. */
std::map<uint64_t, std::vector<std::string>>
lines_for(const std::string &tool, const std::string &path,
	  const std::string &section, const std::set<uint64_t> &addresses,
	  const std::string &strip, bool *ran)
{
	std::map<uint64_t, std::vector<std::string>> out;
	std::vector<uint64_t> all(addresses.begin(), addresses.end());
	// Batches bound the length of the argument list: 1000 addresses make runs of 512 and 488.
	for (size_t at = 0; at < all.size(); at += 512) {
		std::vector<std::string> argv = {tool, "-i", "-a", "-e", path};
		// In a relocatable object an address counts from its section's start, so addr2line must be
		// told which section is meant.
		if (!section.empty()) {
			argv.push_back("-j");
			argv.push_back(section);
		}
		for (size_t k = at; k < all.size() && k < at + 512; k++) {
			char buf[32];
			std::snprintf(buf, sizeof(buf), "0x%" PRIx64, all[k]);
			argv.push_back(buf);
		}
		std::string text;
		// A failed batch loses only its own addresses; *ran is set once some batch succeeds.
		if (!run_program(argv, &text))
			continue;
		*ran = true;
		uint64_t current = 0;
		bool have = false;
		size_t pos = 0;
		while (pos < text.size()) {
			size_t nl = text.find('\n', pos);
			if (nl == std::string::npos)
				nl = text.size();
			std::string line = text.substr(pos, nl - pos);
			pos = nl + 1;
			uint64_t a = 0;
			// The echoed address is read as a number, so zero padding does not matter: 0x00001234
			// still answers for 0x1234.
			if (detail::scan(line, "0x%X", &a)) {
				current = a;
				have = true;
				continue;
			}
			// Unknown places are dropped, so an address with nothing else gets no entry in the
			// result.
			if (!have || line.empty() || line.rfind("??", 0) == 0)
				continue;
			// "fs/read.c:42 (discriminator 3)" becomes "fs/read.c:42".
			size_t disc = line.find(" (discriminator");
			if (disc != std::string::npos)
				line.resize(disc);
			if (!strip.empty() && line.rfind(strip, 0) == 0)
				line.erase(0, strip.size());
			out[current].push_back(line);
		}
	}
	return out;
}

} // namespace

// Fills in the report in place: function names for dumped words, then source lines for frames. A
// failure becomes a warning in the returned list and the remaining work goes on as far as it can.
std::vector<std::string> symbolize(report *r, const symbol_sources &sources)
{
	std::vector<std::string> warnings;
	std::map<std::string, object> objects; /* "" is the kernel */
	symbol_table table;

	if (!sources.vmlinux.empty()) {
		std::string error;
		auto elf = read_elf_symbols(sources.vmlinux, &error);
		if (!elf) {
			warnings.push_back(error);
		} else {
			// Kernel values serve as running addresses as they stand; module functions need a
			// section base first, worked out below.
			for (const elf_symbols::function &f : elf->functions)
				table.add({f.value, f.size, f.name, {}});
			// The range is half open, and an empty one leaves the stacks' grouping alone.
			if (elf->sched_end > elf->sched_start) {
				sched_functions sched;
				for (const elf_symbols::function &f :
				     elf->functions)
					if (f.value >= elf->sched_start &&
					    f.value < elf->sched_end)
						sched.insert(f.name);
				group_stacks(r, sched);
			}
			// The move empties elf, so it has to follow the loops over its functions.
			objects[""] = {sources.vmlinux, std::move(*elf), {}};
		}
	}

	// Collected after group_stacks(), which is handed the report to work on, because these entries
	// point into it.
	std::vector<frame_ref> frames = all_frames(r);
	if (!sources.modules_dir.empty()) {
		// A set, so a module seen in many frames is searched for, read and warned about once.
		std::set<std::string> wanted;
		for (const frame_ref &f : frames) {
			parsed_symbol p = parse_symbol(*f.symbol);
			if (p.ok && !p.module.empty())
				wanted.insert(p.module);
		}
		for (const std::string &m : wanted) {
			std::string path = find_module(sources.modules_dir, m);
			std::string error;
			auto elf = path.empty()
					   ? std::nullopt
					   : read_elf_symbols(path, &error);
			if (!elf) {
				warnings.push_back(
					path.empty()
						? "module " + m + ": no " + m +
							  ".ko under " +
							  sources.modules_dir
						: error);
				continue;
			}
			objects[m] = {path, std::move(*elf), {}};
		}
		/* A module's frame "name+0xoff" at A puts name's section at
		 * A - off - (name's place in the section). */
		for (const frame_ref &f : frames) {
			parsed_symbol p = parse_symbol(*f.symbol);
			auto it = p.ok && !p.module.empty()
					  ? objects.find(p.module)
					  : objects.end();
			if (it == objects.end())
				continue;
			const elf_symbols::function *fn =
				it->second.elf.named(p.name);
			// The check keeps the subtraction from wrapping, and emplace() keeps the first base
			// found for a section. "foo+0x34" at 0xd0001234, with foo at 0x200 in its section,
			// gives base 0xd0001000.
			if (fn && f.address >= p.offset + fn->value)
				it->second.section_base.emplace(
					fn->section,
					f.address - p.offset - fn->value);
		}
		for (auto &[name, obj] : objects) {
			if (name.empty())
				continue;
			for (const elf_symbols::function &fn :
			     obj.elf.functions) {
				// Sections that no frame placed have no known address and are left out. In a
				// placed one, functions absent from the traces become known too: base 0xd0001000
				// puts one at 0x300 at 0xd0001300.
				auto base = obj.section_base.find(fn.section);
				if (base != obj.section_base.end())
					table.add({base->second + fn.value,
						   fn.size, fn.name, name});
			}
		}
	}
	// Done before the search for addr2line, so dumps get their names even when no tool is found.
	annotate_dumps(r, table);

	if (objects.empty())
		return warnings;
	std::string tool = sources.addr2line;
	if (tool.empty())
		tool = find_on_path("powerpc-linux-gnu-addr2line");
	if (tool.empty())
		tool = find_on_path("addr2line");
	if (tool.empty()) {
		warnings.push_back(
			"no addr2line found (install binutils-powerpc-linux-gnu "
			"or give --addr2line): frames are not resolved to "
			"source lines");
		return warnings;
	}

	/* decode_stacktrace.sh's way: the function's address in the object
	 * plus the frame's offset. */
	struct want {
		std::string object, section;
		uint64_t address = 0;
		bool set = false;
	};
	// Shares its index with frames; a slot stays unset when the frame's object or function is not
	// known.
	std::vector<want> per_frame(frames.size());
	// One run takes one file and one section, hence the key. The set asks once for an address that
	// many frames share.
	std::map<std::pair<std::string, std::string>, std::set<uint64_t>> asks;
	for (size_t i = 0; i < frames.size(); i++) {
		parsed_symbol p = parse_symbol(*frames[i].symbol);
		auto it = p.ok ? objects.find(p.module) : objects.end();
		if (it == objects.end())
			continue;
		const elf_symbols::function *fn = it->second.elf.named(p.name);
		if (!fn)
			continue;
		std::string section = it->second.elf.relocatable
					      ? fn->section
					      : std::string();
		// The load address plays no part: foo at 0x200 with offset 0x34 asks for 0x234, wherever
		// the module was loaded.
		per_frame[i] = {p.module, section, fn->value + p.offset, true};
		asks[{p.module, section}].insert(fn->value + p.offset);
	}
	bool ran = false;
	std::map<std::pair<std::string, std::string>,
		 std::map<uint64_t, std::vector<std::string>>>
		answers;
	// asks holds only keys found in objects, so the lookup by [] adds no empty object.
	for (const auto &[key, addresses] : asks)
		answers[key] =
			lines_for(tool, objects[key.first].path, key.second,
				  addresses, sources.strip_prefix, &ran);
	// Warns only if every run failed; a single success is enough to stay quiet.
	if (!asks.empty() && !ran)
		warnings.push_back(tool + " could not read " +
				   objects.begin()->second.path +
				   ": frames are not resolved to source lines");
	for (size_t i = 0; i < frames.size(); i++) {
		if (!per_frame[i].set)
			continue;
		auto a = answers.find(
			{per_frame[i].object, per_frame[i].section});
		if (a == answers.end())
			continue;
		auto l = a->second.find(per_frame[i].address);
		// A frame without an answer keeps the source it had.
		if (l != a->second.end())
			*frames[i].source = l->second;
	}
	return warnings;
}

} // namespace vorn::report
