// Repositories → branches → the newest commits of a branch, with the build
// form on a commit, and on any tag or commit typed in.
import { useState } from "preact/hooks";
import { call, form, query, seg, type Commit } from "../api";
import { ErrorLine, Loading, useLoad } from "../components/common";
import { t } from "../i18n";
import { href, navigate } from "../router";

export function ReposPage() {
  const repos = useLoad(() => call<string[]>("api/repos"), []);
  return (
    <section>
      <h1>{t("repos")}</h1>
      <ErrorLine error={repos.error} />
      {repos.data === undefined && repos.loading && <Loading />}
      {repos.data && repos.data.length === 0 && <p class="muted">{t("none")}</p>}
      <ul class="plain-list">
        {(repos.data ?? []).map((r) => (
          <li key={r}>
            <a href={href.repo(r)}>{r}</a>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function RepoPage({ repo }: { repo: string }) {
  const branches = useLoad(() => call<string[]>(`api/repos/${seg(repo)}/branches`), [repo]);
  return (
    <section>
      <p class="crumbs">
        <a href={href.repos()}>{t("repos")}</a> / {repo}
      </p>
      <h1>
        {repo} · {t("branches")}
      </h1>
      <ErrorLine error={branches.error} />
      {branches.data === undefined && branches.loading && <Loading />}
      {branches.data && branches.data.length === 0 && <p class="muted">{t("none")}</p>}
      <ul class="plain-list">
        {(branches.data ?? []).map((b) => (
          <li key={b}>
            <a href={href.branch(repo, b)}>{b}</a>
          </li>
        ))}
      </ul>
    </section>
  );
}

// The branch part of the commits path keeps its slashes (feature/x).
function branchPath(branch: string): string {
  return branch.split("/").map(seg).join("/");
}

export function BranchPage({ repo, branch }: { repo: string; branch: string }) {
  const commits = useLoad(
    () => call<Commit[]>(`api/repos/${seg(repo)}/branches/${branchPath(branch)}${query({ count: 30 })}`),
    [repo, branch],
  );
  const [chosen, setChosen] = useState<string | null>(null);
  return (
    <section>
      <p class="crumbs">
        <a href={href.repos()}>{t("repos")}</a> / <a href={href.repo(repo)}>{repo}</a> / {branch}
      </p>
      <h1>
        {t("commits")} {branch}
      </h1>
      <ErrorLine error={commits.error} />
      {commits.data === undefined && commits.loading && <Loading />}
      <details class="card">
        <summary>{t("buildRef")}</summary>
        <BuildForm repo={repo} branch={branch} />
      </details>
      {commits.data && commits.data.length === 0 && <p class="muted">{t("none")}</p>}
      {commits.data && commits.data.length > 0 && (
        <div class="table-box">
          <table class="grid commits">
            <thead>
              <tr>
                <th style={{ width: "8em" }}>{t("hash")}</th>
                <th>{t("subject")}</th>
                <th style={{ width: "11em" }}>{t("time")}</th>
                <th style={{ width: "7em" }} />
              </tr>
            </thead>
            <tbody>
              {commits.data.map((c) => [
                <tr key={c.hash} data-commit={c.hash}>
                  <td class="mono">{c.hash.slice(0, 10)}</td>
                  <td>{c.msg}</td>
                  <td class="nowrap">{c.time}</td>
                  <td>
                    <button type="button" onClick={() => setChosen(chosen === c.hash ? null : c.hash)}>
                      {t("build")}
                    </button>
                  </td>
                </tr>,
                chosen === c.hash && (
                  <tr key={`${c.hash}-form`} class="form-row">
                    <td colSpan={4}>
                      <BuildForm repo={repo} branch={branch} commit={c.hash} onClose={() => setChosen(null)} />
                    </td>
                  </tr>
                ),
              ])}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}

function BuildForm(props: { repo: string; branch: string; commit?: string; onClose?: () => void }) {
  const [commit, setCommit] = useState(props.commit ?? "");
  const [args, setArgs] = useState("");
  const [memo, setMemo] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const reply = await call<{ id: number }>(
        "api/builds",
        form({ repo: props.repo, branch: props.branch, commit: commit.trim(), args, memo }),
      );
      navigate(href.build(reply.id));
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="build-form" onSubmit={submit}>
      {props.commit === undefined ? (
        <label>
          {t("commitOrTag")}
          <input name="commit" required value={commit} onInput={(e) => setCommit(e.currentTarget.value)} />
        </label>
      ) : (
        <p class="muted">
          {t("buildThis")}: <span class="mono">{props.commit.slice(0, 10)}</span>
        </p>
      )}
      <label>
        {t("args")}
        <input name="args" value={args} onInput={(e) => setArgs(e.currentTarget.value)} />
      </label>
      <label>
        {t("memo")}
        <input name="memo" value={memo} onInput={(e) => setMemo(e.currentTarget.value)} />
      </label>
      <div class="buttons">
        <button type="submit" class="primary" disabled={busy}>
          {t("start")}
        </button>
        {props.onClose && (
          <button type="button" onClick={props.onClose}>
            {t("close")}
          </button>
        )}
      </div>
      <ErrorLine error={error} />
    </form>
  );
}
