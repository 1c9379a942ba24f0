// The stage controller library; its exports come with the library itself.
