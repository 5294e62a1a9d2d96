// The hidden vstglobal class and its one instance, the status broadcaster.
#include "objects/objects.h"

#include <new>

#include "base/symbols.h"

host_class *s_vstglobal_class = nullptr;

// object_alloc gives zeroed memory; the atomic fields are begun in place.
static void vstglobal_setinitial(vstglobal *self)
{
    new (&self->progress) std::atomic<double>(-1.0);
    new (&self->current) std::atomic<symbol *>(_common_symbols->empty);
    new (&self->format) std::atomic<symbol *>(_common_symbols->empty);
}

void *vstglobal_new(void)
{
    vstglobal *self = static_cast<vstglobal *>(object_alloc(s_vstglobal_class));
    if (self)
        vstglobal_setinitial(self);
    return self;
}

void vstglobal_free(vstglobal *)
{
}

// Makes the class and the broadcaster. If the broadcaster cannot be
// allocated, s_vstglobal_instance stays none and every reader checks for it.
void vstglobal_initclass(void)
{
    s_vstglobal_class = class_new("vstglobal", method_cast(vstglobal_new), method_cast(vstglobal_free),
                                  sizeof(vstglobal), nullptr, ARG_END);
    class_register(_common_symbols->nobox, s_vstglobal_class);

    // The class's creation routine is not used for the one instance.
    vstglobal *self = static_cast<vstglobal *>(object_alloc(s_vstglobal_class));
    if (self)
        vstglobal_setinitial(self);
    s_vstglobal_instance = self;

    object *application = vesper_application();
    if (self && application)
        object_attach_byptr_register(application, self, _common_symbols->nobox);
}
