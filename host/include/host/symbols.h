// Symbols and the common-symbol table.
#pragma once

#include "host/types.h"

extern "C" {
#pragma GCC visibility push(default)

// Interns a text; safe from any thread. gensym("") is the empty symbol.
symbol *gensym(const char *text);

// Pre-interned symbols the host hands to modules.
struct common_symbols {
    symbol *empty;          // ""
    symbol *application;    // bound (symbol->thing) to the host application object
    symbol *name;           // "name"
    symbol *category;       // "category"
    symbol *file;           // "file"
    symbol *id;             // "id"
    symbol *notify;         // "notify"
    symbol *box;            // "box"
    symbol *nobox;          // "nobox"
    symbol *jsonreader;     // class name of the JSON reader ("jsonreader")
    symbol *parse;          // its parse method ("parse")
    symbol *write;          // the named pipe's write method ("write")
};

common_symbols *common_symbols_gettable(void);

#pragma GCC visibility pop
}  // extern "C"
