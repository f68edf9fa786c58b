#pragma once
// The run-history outbox and its push, as start-up, the sync command and the run list reach them.

#include "history/run_history_service.h"
#include "history/run_history_store.h"
