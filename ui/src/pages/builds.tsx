// The build list: the filters, sorting and paging the list endpoint offers,
// with the columns its "head" describes and how long each build took (or has
// taken so far). While any listed build is queued or running the list
// refreshes itself.
import { useEffect, useState } from "preact/hooks";
import { activeStatuses, call, query, type HeadColumn, type Page, type Status, type Task } from "../api";
import { ErrorLine, Loading, StatusBadge, useLoad } from "../components/common";
import { columnName, statusLabel, t, triggerLabel, triggers } from "../i18n";
import { href, takeNotice } from "../router";
import { buildDuration, formatDuration, useSettings, useTicker, type Settings } from "../settings";

const refreshMs = 2000;
const pageSizes = [20, 50, 100];

type Filters = { status: string; trigger: string; repo: string; branch: string; start: string; end: string };
const noFilters: Filters = { status: "", trigger: "", repo: "", branch: "", start: "", end: "" };

export function BuildsPage() {
  const [filters, setFilters] = useState<Filters>(noFilters);
  const [draft, setDraft] = useState<Filters>(noFilters);
  const [sort, setSort] = useState<{ key: string; desc: boolean } | null>(null);
  const [page, setPage] = useState(1);
  const [limit, setLimit] = useState(20);
  const [notice] = useState(takeNotice);
  const settings = useSettings();

  const statuses = useLoad(() => call<Status[]>("api/builds/statuses"), []);
  const repos = useLoad(() => call<string[]>("api/repos"), []);
  const list = useLoad(
    () =>
      call<Page<Task>>(
        "api/builds" +
          query({ ...filters, page, limit, sort: sort?.key, desc: sort ? sort.desc : undefined }),
      ),
    [filters, sort, page, limit],
  );

  const rows = Array.isArray(list.data?.list) ? list.data!.list : [];
  const busy = rows.some((r) => activeStatuses.has(r.status));
  useEffect(() => {
    if (!busy) return;
    const timer = setTimeout(() => list.reload(), refreshMs);
    return () => clearTimeout(timer);
  }, [busy, list.data]);

  useTicker(busy);
  const head = withDuration(Array.isArray(list.data?.head) && list.data!.head.length ? list.data!.head : defaultHead);
  const total = Number(list.data?.total ?? 0);
  const pages = Math.max(1, Math.ceil(total / limit));

  const onSort = (col: HeadColumn) => {
    const current = sort?.key ?? head.find((h) => h.order === "-1" || h.order === "1")?.id;
    const currentDesc = sort ? sort.desc : head.find((h) => h.id === current)?.order !== "1";
    setSort({ key: col.id, desc: current === col.id ? !currentDesc : true });
    setPage(1);
  };

  return (
    <section>
      <div class="title-row">
        <h1>{t("builds")}</h1>
        <span class="muted">
          {total} {t("total")}
          {busy && <> · {t("autoRefresh")}</>}
        </span>
        <button type="button" onClick={() => list.reload()}>
          {t("refresh")}
        </button>
      </div>
      {notice && (
        <p class="notice-ok" role="status">
          {notice}
        </p>
      )}
      <form
        class="filters"
        onSubmit={(e) => {
          e.preventDefault();
          setFilters(draft);
          setPage(1);
        }}
      >
        <label>
          {t("status")}
          <select name="status" value={draft.status} onChange={(e) => setDraft({ ...draft, status: e.currentTarget.value })}>
            <option value="">{t("any")}</option>
            {(statuses.data ?? []).map((s) => (
              <option key={s.value} value={s.value}>
                {statusLabel(s.value)}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t("trigger")}
          <select name="trigger" value={draft.trigger} onChange={(e) => setDraft({ ...draft, trigger: e.currentTarget.value })}>
            <option value="">{t("any")}</option>
            {triggers.map((v) => (
              <option key={v} value={v}>
                {triggerLabel(v)}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t("repo")}
          <select name="repo" value={draft.repo} onChange={(e) => setDraft({ ...draft, repo: e.currentTarget.value })}>
            <option value="">{t("any")}</option>
            {(repos.data ?? []).map((r) => (
              <option key={r} value={r}>
                {r}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t("branch")}
          <input name="branch" value={draft.branch} onInput={(e) => setDraft({ ...draft, branch: e.currentTarget.value })} />
        </label>
        <label>
          {t("from")}
          <input name="start" type="date" value={draft.start} onInput={(e) => setDraft({ ...draft, start: e.currentTarget.value })} />
        </label>
        <label>
          {t("to")}
          <input name="end" type="date" value={draft.end} onInput={(e) => setDraft({ ...draft, end: e.currentTarget.value })} />
        </label>
        <div class="buttons">
          <button type="submit" class="primary">
            {t("apply")}
          </button>
          <button
            type="button"
            onClick={() => {
              setDraft(noFilters);
              setFilters(noFilters);
              setPage(1);
            }}
          >
            {t("clear")}
          </button>
        </div>
      </form>
      <ErrorLine error={list.error} />
      {list.data === undefined && list.loading && <Loading />}
      {list.data && (
        <div class="table-box">
          <table class="grid builds">
            <thead>
              <tr>
                {head.map((col) => (
                  <th key={col.id} style={col.width ? { width: `${col.width}px` } : undefined}>
                    {col.sortable === "true" ? (
                      <button type="button" class="sort" onClick={() => onSort(col)} data-sort={col.id}>
                        {columnName(col.id, col.name)}
                        {col.order === "-1" ? " ▼" : col.order === "1" ? " ▲" : ""}
                      </button>
                    ) : (
                      columnName(col.id, col.name)
                    )}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {rows.length === 0 && (
                <tr>
                  <td colSpan={head.length} class="muted">
                    {t("none")}
                  </td>
                </tr>
              )}
              {rows.map((row) => (
                <tr key={row.id} data-id={row.id}>
                  {head.map((col) => (
                    <td key={col.id}>
                      <Cell row={row} col={col.id} settings={settings} />
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <div class="pager">
        <button type="button" disabled={page <= 1} onClick={() => setPage(page - 1)}>
          {t("prev")}
        </button>
        <span>
          {t("page")} {page} {t("of")} {pages}
        </span>
        <button type="button" disabled={page >= pages} onClick={() => setPage(page + 1)}>
          {t("next")}
        </button>
        <select
          aria-label={t("perPage")}
          value={limit}
          onChange={(e) => {
            setLimit(Number(e.currentTarget.value));
            setPage(1);
          }}
        >
          {pageSizes.map((n) => (
            <option key={n} value={n}>
              {n} {t("perPage")}
            </option>
          ))}
        </select>
      </div>
    </section>
  );
}

// Columns shown when a reply carries no usable head.
const defaultHead: HeadColumn[] = ["id", "repo", "branch", "commit", "memo", "created", "status"].map((id) => ({ id }));

// The service's columns with the duration after the status.
function withDuration(head: HeadColumn[]): HeadColumn[] {
  const at = head.findIndex((h) => h.id === "status");
  const duration: HeadColumn = { id: "duration" };
  return at < 0 ? [...head, duration] : [...head.slice(0, at + 1), duration, ...head.slice(at + 1)];
}

function Cell({ row, col, settings }: { row: Task; col: string; settings: Settings | undefined }) {
  const value = (row as unknown as Record<string, unknown>)[col];
  switch (col) {
    case "duration":
      return <span class="nowrap">{settings ? formatDuration(buildDuration(row, settings)) : ""}</span>;
    case "id":
      return <a href={href.build(row.id)}>#{row.id}</a>;
    case "status":
      // Builds that started themselves say so beside their status.
      return (
        <>
          <StatusBadge status={String(value ?? "")} />
          {row.trigger && row.trigger !== "manual" && (
            <span class="muted trigger" data-trigger={row.trigger}>
              {" "}
              {triggerLabel(row.trigger)}
            </span>
          )}
        </>
      );
    case "commit":
      return (
        <a class="mono" href={href.build(row.id)} title={row.commitMsg}>
          {String(value ?? "")}
        </a>
      );
    default:
      return <>{value === null || value === undefined ? "" : String(value)}</>;
  }
}
