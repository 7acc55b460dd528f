# Warnings are errors; they are fixed, never silenced.
add_compile_options(-Wall -Wextra -Wpedantic -Werror)
# Call stacks are rendered from frame addresses: keep frames and line tables.
add_compile_options(-g -fno-omit-frame-pointer -fno-optimize-sibling-calls)
