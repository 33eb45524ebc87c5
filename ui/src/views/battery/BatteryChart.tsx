// The four battery charts over a list of samples: state of charge, cell voltage, current and
// temperature, each a 560 × 200 SVG with its legend.
import { useLayoutEffect, useRef } from "preact/hooks";
import type { Sample } from "../../bridge/generated";
import { chartKinds, chartModel, type ChartKind, legendValue, plot } from "./chart";

const viewWidth = 560;

// The picture is drawn at whatever width its column has; its text is scaled back so that it stays at
// its own size on screen.
function useAxisScale(drawn: boolean) {
  const ref = useRef<SVGSVGElement>(null);
  useLayoutEffect(() => {
    const svg = ref.current;
    if (!svg || typeof ResizeObserver === "undefined") return;
    const fit = () => {
      const width = svg.getBoundingClientRect().width;
      if (width > 0) svg.style.setProperty("--axis-scale", String(viewWidth / width));
    };
    const watch = new ResizeObserver(fit);
    watch.observe(svg);
    return () => watch.disconnect();
  }, [drawn]);
  return ref;
}

function Chart(props: { samples: readonly Sample[]; kind: ChartKind }) {
  const model = chartModel(props.samples, props.kind);
  const svg = useAxisScale(model !== null);
  return (
    <figure class="battery-chart">
      <figcaption class="battery-chart-title">{props.kind.title}</figcaption>
      <p class="battery-legend">
        <span class="battery-key is-left">Left {legendValue(props.samples, props.kind, "left")}</span>
        <span class="battery-key is-right">Right {legendValue(props.samples, props.kind, "right")}</span>
      </p>
      {model ? (
        <svg ref={svg} viewBox={`0 0 ${viewWidth} 200`} role="img" aria-label={props.kind.title}>
          {model.yTicks.map((t) => (
            <g key={t.label}>
              <line class="battery-grid" x1={plot.left} x2={plot.right} y1={t.at} y2={t.at} />
              <text class="battery-axis" x={42} y={t.at + 4} text-anchor="end">
                {t.label}
              </text>
            </g>
          ))}
          <line class="battery-baseline" x1={plot.left} y1={plot.bottom} x2={plot.right} y2={plot.bottom} />
          {model.xTicks.map((t, i) => (
            <text key={i} class="battery-axis" x={t.at} y={194} text-anchor={t.anchor}>
              {t.label}
            </text>
          ))}
          <path class="battery-line is-left" d={model.left} />
          <path class="battery-line is-right" d={model.right} />
        </svg>
      ) : (
        <p class="battery-chart-empty">No data</p>
      )}
    </figure>
  );
}

export function BatteryCharts(props: { samples: readonly Sample[] }) {
  return (
    <div class="battery-charts">
      {chartKinds.map((kind) => (
        <Chart key={kind.title} samples={props.samples} kind={kind} />
      ))}
    </div>
  );
}
