-- +goose Up
-- The program checks names before it writes them; the CHECK keeps rows written by anyone else to the same
-- rule. In a UTF8 database char_length counts code points, as the program does.
CREATE TABLE tenants (
    id   bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    name text NOT NULL UNIQUE CHECK (char_length(name) BETWEEN 1 AND 200)
);

-- +goose Down
DROP TABLE tenants;
