// Listing the known plug-ins and blacklist entries of one format.
#include "objects/objects.h"

#include <cstring>

#include "base/state.h"
#include "base/symbols.h"
#include "infostore/infostore.h"
#include "objects/listkinds.h"

namespace {
// Answers a listing message by sending one message per known plug-in, then one per blacklist
// entry, out of the names outlet. The message picks a row of a fixed table, which gives the
// format's record volume, file type and the two selectors. The arguments become a selection of
// instruments, effects and blacklist, and the folder is then walked under that selection. Names
// and blacklist entries share the outlet, so only the selector tells a receiver which is which.
struct list_row {
    symbol **message;
    const info_format *info;   // its volume and record type
    symbol **name_selector;
    symbol **blacklist_selector;
};
}  // namespace

// The rows hold the addresses of the symbol variables, so each symbol is read when a message
// arrives and not when the table is built.
static const list_row s_list_rows[] = {
    {&ps_listvst, &kInfoVST, &ps_plug_vst, &ps_plug_vst_blacklisted},
    {&ps_listvst3, &kInfoVST3, &ps_plug_vst3, &ps_plug_vst3_blacklisted},
    {&ps_listau, &kInfoAU, &ps_plug_au, &ps_plug_au_blacklisted},
};

enum select_state { kUnset, kOff, kOn };

struct list_selection {
    bool instruments, effects, blacklist;
};

// Compares symbols by pointer, and gives null for a message that no row names.
static const list_row *row_for(symbol *message)
{
    for (const list_row &row : s_list_rows)
        if (*row.message == message)
            return &row;
    return nullptr;
}

// Lets a word switch the other kinds off by default without undoing one that an earlier word
// switched on.
static void set_if_unset(select_state &flag, select_state value)
{
    if (flag == kUnset)
        flag = value;
}

// No arguments select everything. Otherwise the words add up in any order: "instrument" alone
// gives instruments only, and "blacklist instrument" gives instruments and the blacklist, without
// effects.
static list_selection read_selection(long count, atom *atoms)
{
    if (count == 0 || !atoms)
        return {true, true, true};

    select_state instruments = kUnset, effects = kUnset, blacklist = kUnset;
    for (long i = 0; i < count; i++) {
        symbol *word = atom_getsym(&atoms[i]);
        if (word == ps_instrument || word == ps_instruments) {
            instruments = kOn;
            set_if_unset(effects, kOff);
        } else if (word == ps_effect || word == ps_effects) {
            effects = kOn;
            set_if_unset(instruments, kOff);
        } else if (word == ps_blacklist || word == ps_blacklisted) {
            blacklist = kOn;
            set_if_unset(instruments, kOff);
            set_if_unset(effects, kOff);
        }
    }
    list_selection sel;
    // A kind still unset counts as wanted, so arguments with no known word list both kinds but not
    // the blacklist.
    sel.instruments = instruments != kOff;
    sel.effects = effects != kOff;
    sel.blacklist = blacklist == kOn || (instruments == kOff && effects == kOff);
    return sel;
}

// A record that cannot be read or has no category is of neither kind.
static bool record_is_wanted(const char *filename, path_id folder, const list_selection &sel)
{
    dictionary *record = nullptr;
    if (vesper_readrecord(filename, folder, &record) != 0 || !record)
        return false;
    const char *category = nullptr;
    bool wanted = false;
    if (dictionary_getstring(record, _common_symbols->category, &category) == 0 && category) {
        bool instrument = vesper_category_is_instrument(category);
        wanted = instrument ? sel.instruments : sel.effects;
    }
    // The category is last used above, before the record that supplied it is released.
    object_free(record);
    return wanted;
}

static void send_record_name(vstscan *self, const list_row &row, const char *filename)
{
    char name[NAME_SIZE];
    strncpy_zero(name, filename, sizeof name);
    // The suffix comes off a local copy; what is sent is the record's file name, not a name read
    // from inside the record.
    fileformat_stripsuffix(name, &row.info->type, 1);
    atom a;
    atom_setsym(&a, gensym(name));
    outlet_anything(self->names_outlet, *row.name_selector, 1, &a);
}

// A folder that does not open lists no names.
static void list_names(vstscan *self, const list_row &row, path_id folder,
                       const list_selection &sel)
{
    folder_walk *walk = path_openfolder(folder);
    if (!walk)
        return;
    // With both kinds wanted no record is opened, so files that a filtered listing would drop as
    // unreadable or without category are listed too.
    bool both = sel.instruments && sel.effects;
    uint32_t type = 0;
    char filename[NAME_SIZE];
    while (path_foldernextfile(walk, &type, filename, 0)) {
        if (type != row.info->type)
            continue;
        if (both || record_is_wanted(filename, folder, sel))
            send_record_name(self, row, filename);
    }
    path_closefolder(walk);
}

// A missing or unreadable blacklist file sends nothing.
static void list_blacklist(vstscan *self, const list_row &row, path_id folder)
{
    dictionary *blacklist = nullptr;
    if (vesper_readblacklist(folder, &blacklist) != 0 || !blacklist)
        return;
    long count = 0;
    atom *entries = nullptr;
    // The atoms are this function's to free, separately from the dictionary.
    if (dictionary_copyatoms(blacklist, ps_blacklist, &count, &entries) == 0) {
        for (long i = 0; i < count; i++)
            outlet_anything(self->names_outlet, *row.blacklist_selector, 1, &entries[i]);
        sysmem_freeptr(entries);
    }
    object_free(blacklist);
}

// Sends nothing when the message is not a listing or its folder cannot be had.
void vstscan_list(vstscan *self, symbol *message, long count, atom *atoms)
{
    // Start-up first, so that the records are in place whichever comes first.
    vesper_startup_run();

    const list_row *row = row_for(message);
    if (!row)
        return;
    list_selection sel = read_selection(count, atoms);

    char folder_path[PATH_SIZE];
    char filename[NAME_SIZE];
    path_id folder = 0;
    if (path_nameconform(row->info->volume, folder_path, PATH_STYLE_HOST, PATH_TYPE_ABSOLUTE) != 0)
        return;
    if (path_frompathname(folder_path, &folder, filename) != 0)
        return;

    if (sel.instruments || sel.effects)
        list_names(self, *row, folder, sel);
    if (sel.blacklist)
        list_blacklist(self, *row, folder);
}
