// The API reference, rendered from the service's own listing at "api".
// The listing's shape is read defensively: anything missing is left out,
// anything unexpected is shown as text.
import { call } from "../api";
import { ErrorLine, Loading, useLoad } from "../components/common";
import { t } from "../i18n";

type Entry = {
  endpoint?: unknown;
  method?: unknown;
  help?: unknown;
  params?: unknown;
  output?: unknown;
  tags?: unknown;
};

function texts(v: unknown): string[] {
  if (v === null || v === undefined) return [];
  if (Array.isArray(v)) return v.flatMap(texts);
  if (typeof v === "object") return [JSON.stringify(v)];
  return [String(v)];
}

function entriesOf(data: unknown): Entry[] {
  const list = Array.isArray(data)
    ? data
    : data && typeof data === "object" && Array.isArray((data as { list?: unknown }).list)
      ? (data as { list: unknown[] }).list
      : [];
  return list.filter((e): e is Entry => typeof e === "object" && e !== null);
}

export function ApiPage() {
  const manifest = useLoad(() => call<unknown>("api"), []);
  const entries = entriesOf(manifest.data);
  return (
    <section>
      <h1>{t("apiRef")}</h1>
      <p class="muted">
        {t("apiIntro")} <a href="api">api</a>
      </p>
      <ErrorLine error={manifest.error} />
      {manifest.data === undefined && manifest.loading && <Loading />}
      {manifest.data !== undefined && entries.length === 0 && <p class="muted">{t("noManifest")}</p>}
      {entries.map((e, i) => (
        <EntryCard key={`${String(e.method)} ${String(e.endpoint)} ${i}`} entry={e} />
      ))}
    </section>
  );
}

function EntryCard({ entry }: { entry: Entry }) {
  const params = Array.isArray(entry.params) ? entry.params.filter((p) => p && typeof p === "object") : [];
  const outputs = Array.isArray(entry.output) ? entry.output : [];
  const method = String(entry.method ?? "").toUpperCase();
  return (
    <article class="card api-entry">
      <h3>
        <span class={`method method-${method.toLowerCase().replace(/[^a-z]/g, "")}`}>{method}</span>{" "}
        <code>{String(entry.endpoint ?? "")}</code>
      </h3>
      {texts(entry.help).map((h, i) => (
        <p key={i}>{h}</p>
      ))}
      {params.length > 0 && (
        <table class="grid params">
          <thead>
            <tr>
              <th>{t("params")}</th>
              <th>type</th>
              <th />
              <th>{t("defaultValue")}</th>
              <th>{t("rules")}</th>
            </tr>
          </thead>
          <tbody>
            {params.map((p: Record<string, unknown>, i: number) => (
              <tr key={i}>
                <td>
                  <code>{String(p.name ?? "")}</code>
                  {texts(p.help).map((h, j) => (
                    <div key={j} class="muted">
                      {h}
                    </div>
                  ))}
                </td>
                <td class="mono">{String(p.type ?? "")}</td>
                <td>{p.required === true ? t("required") : ""}</td>
                <td class="mono">{p.default === undefined || p.default === null ? "" : String(p.default)}</td>
                <td>{texts(p.rules).join("; ")}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {outputs.map((o, i) => (
        <details key={i}>
          <summary>{t("sample")}</summary>
          <pre class="sample">{JSON.stringify(o && typeof o === "object" && "spec" in o ? o.spec : o, null, 2)}</pre>
        </details>
      ))}
    </article>
  );
}
