// The tenants API written with Go's net/http, database/sql and lib/pq, as a user of those would write it:
// the peer that bench/tenants.sh measures the example program against, on the same cores and with the same
// pool limits. It applies no migrations; the benchmark creates the schema before it starts this.
//
// Build (offline, Debian's golang-go and golang-github-lib-pq-dev):
//
//	GO111MODULE=off GOPATH=/usr/share/gocode go build -o tenants-go ./bench/tenants-go
package main

import (
	"bytes"
	"database/sql"
	"encoding/json"
	"errors"
	"io"
	"log"
	"mime"
	"net/http"
	"net/url"
	"os"
	"strconv"
	"strings"
	"time"
	"unicode/utf8"

	"github.com/lib/pq"
)

const (
	collectionPath = "/api/v1/tenants"
	itemPrefix     = "/api/v1/tenants/"
	maxBody        = 64 << 10
	maxNameRunes   = 200
	defaultLimit   = 50
	maxLimit       = 500
)

type tenant struct {
	ID   int64  `json:"id"`
	Name string `json:"name"`
}

type server struct {
	db *sql.DB
}

func getenv(name, fallback string) string {
	if v := os.Getenv(name); v != "" {
		return v
	}
	return fallback
}

func main() {
	host := getenv("QUARN_SERVER_HOST", "0.0.0.0")
	port := getenv("QUARN_SERVER_PORT", "8080")
	databaseURL := getenv("QUARN_DATABASE_URL", "postgres://quarn@localhost:5432/quarn?sslmode=disable")

	db, err := sql.Open("postgres", databaseURL)
	if err != nil {
		log.Fatalf("Opening database: %v", err)
	}
	db.SetMaxOpenConns(20)
	db.SetMaxIdleConns(5)
	db.SetConnMaxLifetime(30 * time.Minute)
	if err := db.Ping(); err != nil {
		log.Fatalf("Opening database: pinging database: %v", err)
	}
	log.Printf("Database connection opened successfully")

	addr := host + ":" + port
	log.Printf("Starting server on %s", addr)
	if err := http.ListenAndServe(addr, &server{db: db}); err != nil {
		log.Fatalf("HTTP server failed: %v", err)
	}
}

// Routing by hand: the collection, and one segment below it for a tenant. Another method on either path is
// a 405 naming the ones it has, as a pattern router would answer; every other path is the standard 404.
func (s *server) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	path := r.URL.Path
	switch {
	case path == collectionPath:
		switch r.Method {
		case http.MethodGet, http.MethodHead:
			s.listTenants(w, r)
		case http.MethodPost:
			s.createTenant(w, r)
		default:
			methodNotAllowed(w, "GET, HEAD, POST")
		}
	case strings.HasPrefix(path, itemPrefix) && len(path) > len(itemPrefix) &&
		!strings.Contains(path[len(itemPrefix):], "/"):
		id := path[len(itemPrefix):]
		switch r.Method {
		case http.MethodGet, http.MethodHead:
			s.getTenant(w, r, id)
		case http.MethodDelete:
			s.deleteTenant(w, r, id)
		default:
			methodNotAllowed(w, "DELETE, GET, HEAD")
		}
	default:
		http.NotFound(w, r)
	}
}

func writeJSON(w http.ResponseWriter, status int, v interface{}) {
	var buf bytes.Buffer
	enc := json.NewEncoder(&buf)
	// Names come back as they were given; HTML escaping would change "<" and "&" into escapes.
	enc.SetEscapeHTML(false)
	body := []byte(`{"error":"internal error"}`)
	if err := enc.Encode(v); err == nil {
		body = bytes.TrimSuffix(buf.Bytes(), []byte("\n"))
	} else {
		status = http.StatusInternalServerError
	}
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	w.Write(body)
}

func writeError(w http.ResponseWriter, status int, message string) {
	writeJSON(w, status, map[string]string{"error": message})
}

func methodNotAllowed(w http.ResponseWriter, allow string) {
	w.Header().Set("Allow", allow)
	writeError(w, http.StatusMethodNotAllowed, "method not allowed")
}

// A failure to reach the server, or the server refusing service (connection, resources, shutdown), is a
// 503 that goes away when the database is back; any other error from the server is the program's own 500.
func writeDatabaseError(w http.ResponseWriter, err error) {
	var pqErr *pq.Error
	if errors.As(err, &pqErr) {
		switch pqErr.Code.Class() {
		case "08", "53", "57":
		default:
			writeError(w, http.StatusInternalServerError, "internal error")
			return
		}
	}
	writeError(w, http.StatusServiceUnavailable, "database unavailable")
}

// parseDecimal accepts only plain ASCII digits: strconv alone would also take a sign.
func parseDecimal(s string) (int64, bool) {
	if s == "" || len(s) > 19 {
		return 0, false
	}
	for i := 0; i < len(s); i++ {
		if s[i] < '0' || s[i] > '9' {
			return 0, false
		}
	}
	n, err := strconv.ParseInt(s, 10, 64)
	return n, err == nil
}

func parsePositiveID(s string) (int64, bool) {
	n, ok := parseDecimal(s)
	return n, ok && n > 0
}

func (s *server) getTenant(w http.ResponseWriter, r *http.Request, rawID string) {
	id, ok := parsePositiveID(rawID)
	if !ok {
		writeError(w, http.StatusBadRequest, "id must be a positive integer")
		return
	}
	var t tenant
	err := s.db.QueryRowContext(r.Context(), "SELECT id, name FROM tenants WHERE id = $1", id).Scan(&t.ID, &t.Name)
	switch {
	case errors.Is(err, sql.ErrNoRows):
		writeError(w, http.StatusNotFound, "tenant not found")
	case err != nil:
		writeDatabaseError(w, err)
	default:
		writeJSON(w, http.StatusOK, t)
	}
}

func (s *server) deleteTenant(w http.ResponseWriter, r *http.Request, rawID string) {
	id, ok := parsePositiveID(rawID)
	if !ok {
		writeError(w, http.StatusBadRequest, "id must be a positive integer")
		return
	}
	res, err := s.db.ExecContext(r.Context(), "DELETE FROM tenants WHERE id = $1", id)
	if err != nil {
		writeDatabaseError(w, err)
		return
	}
	if n, err := res.RowsAffected(); err != nil || n == 0 {
		writeError(w, http.StatusNotFound, "tenant not found")
		return
	}
	w.WriteHeader(http.StatusNoContent)
}

func (s *server) listTenants(w http.ResponseWriter, r *http.Request) {
	query, err := url.ParseQuery(r.URL.RawQuery)
	if err != nil {
		writeError(w, http.StatusBadRequest, "malformed query")
		return
	}
	limit, after := int64(defaultLimit), int64(0)
	if v, present := query["limit"]; present {
		n, ok := parseDecimal(v[0])
		if !ok || n < 1 || n > maxLimit {
			writeError(w, http.StatusBadRequest, "limit must be an integer from 1 to 500")
			return
		}
		limit = n
	}
	if v, present := query["after"]; present {
		n, ok := parseDecimal(v[0])
		if !ok {
			writeError(w, http.StatusBadRequest, "after must be a non-negative integer")
			return
		}
		after = n
	}
	rows, err := s.db.QueryContext(r.Context(),
		"SELECT id, name FROM tenants WHERE id > $1 ORDER BY id LIMIT $2", after, limit)
	if err != nil {
		writeDatabaseError(w, err)
		return
	}
	defer rows.Close()
	tenants := make([]tenant, 0, limit)
	for rows.Next() {
		var t tenant
		if err := rows.Scan(&t.ID, &t.Name); err != nil {
			writeDatabaseError(w, err)
			return
		}
		tenants = append(tenants, t)
	}
	if err := rows.Err(); err != nil {
		writeDatabaseError(w, err)
		return
	}
	writeJSON(w, http.StatusOK, map[string][]tenant{"tenants": tenants})
}

func (s *server) createTenant(w http.ResponseWriter, r *http.Request) {
	mediaType, _, err := mime.ParseMediaType(r.Header.Get("Content-Type"))
	if err != nil || mediaType != "application/json" {
		writeError(w, http.StatusUnsupportedMediaType, "content type must be application/json")
		return
	}
	body, err := io.ReadAll(http.MaxBytesReader(w, r.Body, maxBody))
	if err != nil {
		var tooLarge *http.MaxBytesError
		if errors.As(err, &tooLarge) {
			writeError(w, http.StatusRequestEntityTooLarge, "body larger than 65536 bytes")
			return
		}
		writeError(w, http.StatusBadRequest, "reading body failed")
		return
	}
	// encoding/json would turn invalid UTF-8 into U+FFFD without a word; such a body is malformed.
	var fields map[string]json.RawMessage
	if !utf8.Valid(body) || json.Unmarshal(body, &fields) != nil || fields == nil {
		writeError(w, http.StatusBadRequest, "body must be a JSON object")
		return
	}
	raw, present := fields["name"]
	if !present || len(raw) == 0 || raw[0] != '"' {
		writeError(w, http.StatusBadRequest, "name must be a string")
		return
	}
	var name string
	if !validSurrogates(raw) || json.Unmarshal(raw, &name) != nil {
		writeError(w, http.StatusBadRequest, "name must be valid UTF-8")
		return
	}
	if n := utf8.RuneCountInString(name); n < 1 || n > maxNameRunes {
		writeError(w, http.StatusBadRequest, "name must have 1 to 200 characters")
		return
	}
	if strings.IndexByte(name, 0) >= 0 {
		writeError(w, http.StatusBadRequest, "name must not contain U+0000")
		return
	}
	var t tenant
	err = s.db.QueryRowContext(r.Context(), "INSERT INTO tenants (name) VALUES ($1) RETURNING id, name", name).
		Scan(&t.ID, &t.Name)
	var pqErr *pq.Error
	switch {
	case errors.As(err, &pqErr) && pqErr.Code == "23505":
		writeError(w, http.StatusConflict, "a tenant with this name exists")
	case err != nil:
		writeDatabaseError(w, err)
	default:
		writeJSON(w, http.StatusCreated, t)
	}
}

// validSurrogates reports whether every \u escape of a JSON string literal that encodes a UTF-16 surrogate
// is half of a pair: encoding/json would put U+FFFD for a lone one, and the name would not come back as
// it was sent.
func validSurrogates(literal []byte) bool {
	hex := func(i int) (rune, bool) {
		if i+6 > len(literal) || literal[i] != '\\' || literal[i+1] != 'u' {
			return 0, false
		}
		n, err := strconv.ParseUint(string(literal[i+2:i+6]), 16, 16)
		return rune(n), err == nil
	}
	for i := 0; i < len(literal); i++ {
		if literal[i] != '\\' {
			continue
		}
		if i+1 < len(literal) && literal[i+1] != 'u' {
			i++ // a one-character escape, which may be \\ itself
			continue
		}
		u, ok := hex(i)
		if !ok {
			return false
		}
		switch {
		case u >= 0xD800 && u <= 0xDBFF:
			low, ok := hex(i + 6)
			if !ok || low < 0xDC00 || low > 0xDFFF {
				return false
			}
			i += 11
		case u >= 0xDC00 && u <= 0xDFFF:
			return false
		default:
			i += 5
		}
	}
	return true
}
