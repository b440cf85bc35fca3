/* The reader of one region: a stack of the blocks open at the current
 * line, each line going to the innermost open block that can hold it. A
 * pass that starts inside another's text opens its blocks on top of the
 * stack; text that belongs to none of the open blocks is an issue. */
#ifndef VORN_REPORT_REGION_PARSER_H
#define VORN_REPORT_REGION_PARSER_H

#include <string>
#include <string_view>
#include <vector>

#include "tokens.h"
#include "vorn_report/report.h"

namespace vorn::report::detail
{

enum class ctx {
	top,
	cpu,
	cpu_time,
	toc,
	cpu_stack,
	main,
	main_time,
	modlist,
	taskinfo,
	dead,
	kctx,
	uregs,
	dstack,
};

struct open_block {
	open_block(ctx k = ctx::top, size_t i = 0, place a = {})
	    : kind(k), idx(i), at(a)
	{
	}
	ctx kind;
	size_t idx; /* into report::cpus, mains or dead */
	place at;
	/* The stack printer is writing an exception frame ("--- interrupt:"
	 * to "--- interrupt: <trap>") into the last thread's trace. */
	bool in_exception = false;
	/* Where the last thread's entry of a task list stands: its register
	 * block, its trace, or lines whose status line could not be read. */
	enum class entry_phase { none, regs, trace, orphan };
	entry_phase phase = entry_phase::none;
	/* Lock-up lines read since the last status line (indices into the
	 * main block's lockups): the next thread's when its pid says so. */
	std::vector<uint32_t> pending_lockups;
	/* The module list's header line was read. */
	bool header_seen = false;
};

/* The start of a line that a nested pass interrupted; it goes on after
 * the pass's last block closes, when the stack is back to depth. */
struct pending_line {
	size_t depth;
	std::string text;
	place at;
};

/* Records an issue, folding it into the last one when it is the same
 * trouble on the next line of the same region. */
void add_issue(report *r, issue_kind kind, const place &at,
	       std::string_view line, std::string message);

class region_parser
{
      public:
	region_parser(report *r, int region, std::string_view text);
	void run();

      private:
	enum class verdict { no, take, close };

	void step();
	void handle(const token &t, const place &at);
	void open_pass(const token &t, const place &at);
	bool push(const open_block &b);
	verdict accepts(const open_block &b, const token &t) const;
	void apply(size_t level, const token &t, const place &at);
	void close_at(size_t level, const place &at);
	void pop_unclosed(const place &at);
	bool main_takes_anything(const token &t) const;

	void issue_at(issue_kind kind, const place &at, std::string_view line,
		      std::string message);
	std::string_view comm_hint() const;
	uint32_t open_passes() const;
	task_entry *entry_for(const open_block &b);
	void text_in_task_info(size_t level, const token &t, const place &at);
	void text_in_stack(size_t level, const token &t, const place &at);
	bool entry_line_in_order(size_t level, const token &t, const place &at);
	void pending_text_is_damage(main_block *m, const char *where);
	void damaged_diagnostics(main_block *m);
	void regs_whole(const frame &f, const place &at);
	void lockup_in_task_info(size_t level, const token &t, const place &at);
	void module_list_line(size_t level, const token &t, const place &at);
	bool host_line_stands(const token &t) const;
	void end_of_regs(const open_block &b, main_block &m);

	report &r_;
	int region_;
	std::string_view text_;
	region_kind kind_;
	int32_t region_cpu_ = -1;
	std::vector<open_block> stack_;
	std::vector<pending_line> pending_;
	std::string joined_;
	size_t pos_ = 0;
	uint32_t line_ = 1;
};

} // namespace vorn::report::detail

#endif /* VORN_REPORT_REGION_PARSER_H */
