// Module sources are added as the module is built.
