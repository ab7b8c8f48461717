/* SPDX-License-Identifier: MIT */
/* ps: the processes that have the library loaded and the state of the
 * settings each holds, a row each. */
#include "commands/commands.h"
#include "processes/survey.h"

int command_ps(const ps_options &o, const call &c)
{
    emit_begin(&PROCESS_ROWS, format_of(o));
    survey_request request;
    request.apps = c.n_operands > 0 ? c.operands : nullptr;
    request.stale_only = o.stale;
    const int listed = survey_processes(request);
    /* As pgrep: whether anything was listed. */
    return emit_end(listed < 0 ? STATUS_TROUBLE : listed > 0 ? STATUS_OK : STATUS_NOT_SET);
}
