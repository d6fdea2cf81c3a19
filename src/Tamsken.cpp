// The engine object: built in the foundation work.
