/*
 * Captures what a host object sends out of its outlets and turns it into plain texts that tests
 * can compare. The host calls receive() for each message with the log as context; it converts the
 * atoms and appends the result under lock_, and readers get copies made under the same lock. The
 * module fixture sets up folders, host and module in that order, and objects can be created only
 * after that.
 */
#include "fixture.h"

#include <cstdio>

namespace objtest {

// The host keeps this pointer, so the log must stay in place for as long as the object can send.
outlet_log::outlet_log(void *obj)
{
    host_object_set_outlet_listener(obj, &outlet_log::receive, this);
}

void outlet_log::receive(void *ctx, void *, long outlet, symbol *selector, long count,
                         const atom *atoms)
{
    auto *self = static_cast<outlet_log *>(ctx);
    sent s{outlet, selector ? selector->name : "", {}};
    for (long i = 0; i < count; i++)
        s.args.push_back(atom_text(atoms[i]));
    std::lock_guard<std::mutex> hold(self->lock_);
    self->sent_.push_back(std::move(s));
}

std::vector<sent> outlet_log::all() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return sent_;
}

std::vector<sent> outlet_log::on(long outlet) const
{
    std::vector<sent> result;
    // all() takes lock_ itself and returns a copy. Holding the lock here as well would deadlock,
    // as the mutex is not recursive.
    for (const sent &s : all())
        if (s.outlet == outlet)
            result.push_back(s);
    return result;
}

std::string atom_text(const atom &a)
{
    char buffer[64];
    switch (atom_gettype(&a)) {
    case ATOM_LONG:
        snprintf(buffer, sizeof buffer, "%lld", atom_getlong(&a));
        return buffer;
    case ATOM_FLOAT:
        // Six significant digits without trailing zeros: 0.5 gives "0.5" and 2.0 gives "2".
        snprintf(buffer, sizeof buffer, "%g", atom_getfloat(&a));
        return buffer;
    case ATOM_SYMBOL:
        return atom_getsym(&a)->name;
    case ATOM_OBJECT: {
        // A string object, as a dictionary array may hold.
        const char *text = string_getptr(static_cast<string_object *>(atom_getobj(&a)));
        return text ? text : "<object>";
    }
    default:
        return "<none>";
    }
}

bool valid_utf8(const std::string &text)
{
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3
                              : (c & 0xF8) == 0xF0  ? 4 : 0;
        if (n == 0 || i + n > text.size())
            return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

void ModuleTest::SetUp()
{
    folders = testsupport::use_host_folders(root.path());
    host_init();
    ext_main(nullptr);
}

vstscan *ModuleTest::new_vstscan()
{
    void *obj = object_new_imp(gensym("box"), gensym("vstscan"), nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_NE(obj, nullptr);
    return static_cast<vstscan *>(obj);
}

}  // namespace objtest
