// The whole host programming interface.
#pragma once

#include "host/atoms.h"
#include "host/containers.h"
#include "host/defer.h"
#include "host/dialogs.h"
#include "host/dictionaries.h"
#include "host/memory.h"
#include "host/objects.h"
#include "host/paths.h"
#include "host/pipe.h"
#include "host/platform.h"
#include "host/processes.h"
#include "host/symbols.h"
#include "host/threads.h"
#include "host/types.h"
#include "host/xml.h"
