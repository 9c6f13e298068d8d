// The owner targets of the precompiled headers need a source of their own.
